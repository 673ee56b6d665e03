/*
 * Runs EnsureAutoLogin against a FakeSystem, which records calls and holds files in memory, to pin
 * the call order, the exact content and the stop on failure.
 */
#include "internal/machine/autologin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "tests/support/golden.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;

TEST(EnsureAutoLogin, ReplacesExistingConfigWholeAndIsStable) {
  sys::FakeSystem fs;
  fs.addFile("/etc/gdm3/custom.conf",
             "[daemon]\nWaylandEnable=true\n\n[security]\n\n[xdmcp]\n\n[debug]\nEnable=true\n");
  ASSERT_FALSE(EnsureAutoLogin(fs, "customer"));
  EXPECT_THAT(fs.calls, ElementsAre("Mkdir /etc/gdm3 0755 root", "WriteFile /etc/gdm3/custom.conf 0644 root"));
  // A copy, because the second run writes the same path again and must leave equal bytes there.
  std::string first = fs.files["/etc/gdm3/custom.conf"].content;
  EXPECT_EQ(first, golden("gdm-custom.conf"));

  ASSERT_FALSE(EnsureAutoLogin(fs, "customer"));
  EXPECT_EQ(fs.files["/etc/gdm3/custom.conf"].content, first);
}

TEST(EnsureAutoLogin, FailedDirectoryWritesNothing) {
  sys::FakeSystem fs;
  fs.failOn("Mkdir", "boom");
  EXPECT_EQ(EnsureAutoLogin(fs, "customer").message(), "boom");
  EXPECT_FALSE(fs.called("WriteFile"));
}

}  // namespace
}  // namespace kdr::machine
