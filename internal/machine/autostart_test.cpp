/*
 * Runs the routines that write autostart entries against a FakeSystem, which records every call as
 * text, and compares that record with the calls expected. The entries table drives the tests of
 * exact output, of the programs started and of failures, while the ownership test calls
 * EnsureKioskAutostart directly. Golden files supply the expected contents. Order matters
 * throughout: programs come first, then the two directories, then the entry.
 */
#include "internal/machine/autostart.h"

#include <functional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/machine/embedded.h"
#include "internal/machine/kioskbrowser.h"
#include "internal/machine/screenlock.h"
#include "internal/machine/updatenotifier.h"
#include "tests/support/fake_system.h"
#include "tests/support/golden.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsSubsetOf;

const std::string programDir = "/usr/local/lib/kdr-kiosk";

// The call that writes a program of kioskProgramDir: the scripts are executable.
std::string programWrite(const std::string& name) {
  // The name's prefix decides the mode: "kiosk-browser" is expected as 0755, "user.js" as 0644. A
  // new script without that prefix would be expected as not executable.
  return "WriteFile " + programDir + "/" + name + (name.starts_with("kiosk-") ? " 0755" : " 0644") + " root";
}

struct Entry {
  const char* file;
  // Checked besides the golden text, so an edited entry needs both its golden file and this number
  // updated.
  std::size_t size;
  std::function<Error(sys::System&, const std::string&)> ensure;
  // The programs of kioskProgramDir the entry starts or uses, written before it.
  std::vector<std::string> programs;
};

// Programs are listed in the order they are written, because the call list is compared in order.
// The kiosk browser's row must stay first: entries[0] is read by position below.
const Entry entries[] = {
    {"kdr-kiosk.desktop", 265, EnsureKioskAutostart, {"kiosk-browser", "user.js", "userChrome.css"}},
    {"kdr-no-screen-lock.desktop", 501, EnsureNoScreenLock, {}},
    {"update-notifier.desktop", 98, EnsureNoUpdateNotifierPopup, {}},
    {"kdr-kiosk-lockdown.desktop", 240, EnsureKioskLockdown, {"kiosk-lockdown"}},
};

TEST(AutostartEntries, WriteExactBytesIntoTheKioskHome) {
  for (const auto& e : entries) {
    sys::FakeSystem fs;
    fs.files["/home/customer"] = {"", 0750, "customer", "customer", true};
    ASSERT_FALSE(e.ensure(fs, "customer")) << e.file;

    std::string path = std::string("/home/customer/.config/autostart/") + e.file;
    std::vector<std::string> want;
    // Each program brings its own Mkdir, so kdr-kiosk.desktop expects three pairs and then the
    // three calls for the entry, nine in all.
    for (const auto& p : e.programs) {
      want.push_back("Mkdir " + programDir + " 0755 root");
      want.push_back(programWrite(p));
    }
    want.insert(want.end(), {"Mkdir /home/customer/.config 0755 customer",
                             "Mkdir /home/customer/.config/autostart 0755 customer",
                             "WriteFile " + path + " 0644 customer"});
    EXPECT_THAT(fs.calls, ElementsAreArray(want)) << e.file;
    const auto& f = fs.files[path];
    EXPECT_EQ(f.content, golden(e.file)) << e.file;
    EXPECT_EQ(f.content.size(), e.size) << e.file;
    EXPECT_EQ(f.owner, "customer") << e.file;
    for (const char* dir : {"/home/customer/.config", "/home/customer/.config/autostart"}) {
      EXPECT_TRUE(fs.files[dir].dir) << dir;
      EXPECT_EQ(fs.files[dir].mode, 0755u) << dir;
      EXPECT_EQ(fs.files[dir].owner, "customer") << dir;
    }
  }
}

// What an entry starts must be there, executable and the kiosk account's to run but not to
// change; and the files the kiosk browser copies into Firefox's profile must sit beside it.
TEST(AutostartEntries, StartOnlyRootOwnedProgramsThatAreWritten) {
  // Captures the path up to the first blank, which drops the page address passed to kiosk-browser.
  // The leading newline keeps a key such as TryExec from matching.
  const std::regex exec("\nExec=(/\\S+)");
  for (const auto& e : entries) {
    if (e.programs.empty()) continue;
    sys::FakeSystem fs;
    ASSERT_FALSE(e.ensure(fs, "customer")) << e.file;
    std::smatch m;
    // A named string, since the match holds iterators into it and m[1] is used afterwards.
    std::string entry = golden(e.file);
    ASSERT_TRUE(std::regex_search(entry, m, exec)) << e.file;
    const auto& program = fs.files[m[1]];
    EXPECT_EQ(program.mode, 0755u) << m[1];
    EXPECT_EQ(program.owner, "root") << m[1];
    EXPECT_TRUE(program.content.starts_with("#!/bin/")) << m[1];
    EXPECT_EQ(fs.files[programDir].owner, "root");
  }

  // Each file the kiosk browser copies from its own directory ("$here/NAME").
  std::string script(kioskBrowserScript());
  // Only the quoted form counts: "$here/user.js" yields user.js.
  const std::regex copied("\"\\$here/([^\"]+)\"");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(script.begin(), script.end(), copied); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  // An empty list is a subset of anything, so without this check the next one would pass if the
  // pattern matched nothing.
  ASSERT_FALSE(names.empty());
  EXPECT_THAT(names, IsSubsetOf(entries[0].programs));
}

// The user argument sets ownership only; the directory comes from the fixed kioskAutostartDir.
TEST(AutostartEntries, PathsStayInTheKioskHomeWhateverTheOwner) {
  sys::FakeSystem fs;
  ASSERT_FALSE(EnsureKioskAutostart(fs, "kiosk2"));
  EXPECT_EQ(fs.files["/home/customer/.config/autostart/kdr-kiosk.desktop"].owner, "kiosk2");
}

TEST(AutostartEntries, FailedDirectoryOrProgramStopsBeforeTheEntry) {
  for (const auto& e : entries) {
    std::vector<std::string> failOn = {"Mkdir /home/customer/.config 0755 customer",
                                       "Mkdir /home/customer/.config/autostart 0755 customer"};
    if (!e.programs.empty()) {
      failOn.push_back("Mkdir " + programDir + " 0755 root");
      // The last program is the one that fails, so those before it have already been written and
      // the entry must still not follow.
      failOn.push_back(programWrite(e.programs.back()));
    }
    for (const auto& call : failOn) {
      sys::FakeSystem fs;
      fs.failOn(call, "boom");
      EXPECT_EQ(e.ensure(fs, "customer").message(), "boom") << e.file << ": " << call;
      // The failing call is recorded too; being last proves that nothing ran after it.
      EXPECT_EQ(fs.calls.back(), call) << e.file;
      EXPECT_FALSE(fs.called("WriteFile /home/customer")) << e.file << ": " << call;
    }
  }
}

}  // namespace
}  // namespace kdr::machine
