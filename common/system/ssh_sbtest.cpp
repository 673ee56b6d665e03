// The SSH denial on the sandbox's file system, with the systemctl stand-in.
#include "common/system/ssh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/sandbox.h"

namespace kdr::sys {
namespace {

using testing::readText;
using testing::sh;
using testing::statOf;
using testing::stubLog;
using testing::stubState;
using ::testing::HasSubstr;
using ::testing::Not;

// The first call finds ssh stopped and the second finds it started, so the systemctl log shows
// both outcomes of the activity check: no reload, then a reload.
TEST(SandboxSSH, DenialFileAndReloadOnlyWhenActive) {
  std::filesystem::remove_all("/etc/ssh/sshd_config.d");
  std::filesystem::remove(stubState("units/ssh.active"));
  ExecSystem sys;

  ASSERT_FALSE(DenySSHUser(sys, "customer"));
  EXPECT_EQ(readText(sshDenyFile), "DenyUsers customer\n");
  // "DenyUsers" has 9 bytes, the blank 1, "customer" 8 and the newline 1, which makes 19.
  EXPECT_EQ(std::filesystem::file_size(sshDenyFile), 19u);
  EXPECT_EQ(statOf(sshDenyFile).mode, 0644u);
  EXPECT_EQ(statOf(sshDenyFile).uid, 0u);
  EXPECT_EQ(statOf(sshDropInDir).mode, 0755u);
  EXPECT_THAT(stubLog(), HasSubstr("systemctl is-active --quiet ssh\n"));
  EXPECT_THAT(stubLog(), Not(HasSubstr("systemctl reload ssh")));

  sh("systemctl start ssh");
  // A second user proves that the file is replaced: customer's line is gone rather than joined by
  // another.
  ASSERT_FALSE(DenySSHUser(sys, "other"));
  EXPECT_EQ(readText(sshDenyFile), "DenyUsers other\n");
  EXPECT_THAT(stubLog(), HasSubstr("systemctl reload ssh\n"));
}

}  // namespace
}  // namespace kdr::sys
