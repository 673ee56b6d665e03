/*
 * Checks three autostart writers with one table, each on its own FakeSystem. They must make the
 * same two directories in the same order, write one file each and stop at the first failing
 * directory.
 */
#include "internal/machine/autostart.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "tests/support/golden.h"
#include "internal/machine/screenlock.h"
#include "internal/machine/updatenotifier.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;

struct Entry {
  const char* file;
  // Expected length of the written file in bytes.
  std::size_t size;
  std::function<Error(sys::System&, const std::string&)> ensure;
};

const Entry entries[] = {
    {"kdr-kiosk.desktop", 209, EnsureKioskAutostart},
    {"kdr-no-screen-lock.desktop", 501, EnsureNoScreenLock},
    {"update-notifier.desktop", 98, EnsureNoUpdateNotifierPopup},
};

TEST(AutostartEntries, WriteExactBytesIntoTheKioskHome) {
  for (const auto& e : entries) {
    sys::FakeSystem fs;
    // The home is there beforehand, and the exact call list below shows that no step changes it.
    fs.files["/home/customer"] = {"", 0750, "customer", "customer", true};
    ASSERT_FALSE(e.ensure(fs, "customer")) << e.file;

    std::string path = std::string("/home/customer/.config/autostart/") + e.file;
    EXPECT_THAT(fs.calls, ElementsAre("Mkdir /home/customer/.config 0755 customer",
                                      "Mkdir /home/customer/.config/autostart 0755 customer",
                                      "WriteFile " + path + " 0644 customer"))
        << e.file;
    const auto& f = fs.files[path];
    EXPECT_EQ(f.content, golden(e.file)) << e.file;
    // A fixed length still fails when an entry and its golden file are edited together, unless the
    // length stays the same.
    EXPECT_EQ(f.content.size(), e.size) << e.file;
    EXPECT_EQ(f.owner, "customer") << e.file;
    for (const char* dir : {"/home/customer/.config", "/home/customer/.config/autostart"}) {
      EXPECT_TRUE(fs.files[dir].dir) << dir;
      EXPECT_EQ(fs.files[dir].mode, 0755u) << dir;
      EXPECT_EQ(fs.files[dir].owner, "customer") << dir;
    }
  }
}

TEST(AutostartEntries, PathsStayInTheKioskHomeWhateverTheOwner) {
  sys::FakeSystem fs;
  // The owner differs from the account in the path, which shows that `user` sets ownership only.
  ASSERT_FALSE(EnsureKioskAutostart(fs, "kiosk2"));
  EXPECT_EQ(fs.files["/home/customer/.config/autostart/kdr-kiosk.desktop"].owner, "kiosk2");
}

TEST(AutostartEntries, FailedDirectoryStopsBeforeTheFile) {
  // Full recorded calls rather than just "Mkdir", so that each round fails one chosen directory
  // and the other can succeed.
  for (const char* failOn : {"Mkdir /home/customer/.config 0755 customer",
                             "Mkdir /home/customer/.config/autostart 0755 customer"}) {
    for (const auto& e : entries) {
      sys::FakeSystem fs;
      fs.failOn(failOn, "boom");
      EXPECT_EQ(e.ensure(fs, "customer").message(), "boom");
      EXPECT_EQ(fs.calls.back(), failOn) << e.file;
      EXPECT_FALSE(fs.called("WriteFile")) << e.file;
    }
  }
}

}  // namespace
}  // namespace kdr::machine
