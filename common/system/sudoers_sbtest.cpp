// Passwordless sudo with the real visudo, inside the sandbox.
#include "common/system/sudoers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sandbox.h"

namespace kdr::sys {
namespace {

using testing::readText;
using testing::sh;
using testing::statOf;
using ::testing::MatchesRegex;

// Checks the fragment three ways: mode, owner and bytes on disk, visudo's pass over the
// configuration, and what sudo itself lists for the account.
TEST(SandboxSudoers, WritesAFragmentSudoAccepts) {
  sh("id skorvane >/dev/null 2>&1 || useradd skorvane");
  ExecSystem sys;
  ASSERT_FALSE(EnsurePasswordlessSudo(sys, "skorvane"));
  auto st = statOf("/etc/sudoers.d/skorvane");
  EXPECT_EQ(st.mode, 0440u);
  EXPECT_EQ(st.uid, 0u);
  EXPECT_EQ(st.gid, 0u);
  EXPECT_EQ(readText("/etc/sudoers.d/skorvane"), "skorvane ALL=(ALL) NOPASSWD: ALL\n");
  sh("visudo -c >/dev/null");
  EXPECT_THAT(sh("sudo -l -U skorvane"), ::testing::HasSubstr("NOPASSWD: ALL"));
  ASSERT_FALSE(EnsurePasswordlessSudo(sys, "skorvane"));  // again: same bytes
  EXPECT_EQ(readText("/etc/sudoers.d/skorvane"), "skorvane ALL=(ALL) NOPASSWD: ALL\n");
}

TEST(SandboxSudoers, AFragmentVisudoRejectsIsNotWritten) {
  testing::ScratchDir tmp;
  // Temporary files that follow TMPDIR would land in this scratch directory, so finding it empty
  // at the end shows that none was left behind.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path);
  ExecSystem sys;
  // The space splits the name: sudo's grammar takes "two" as the user and "words" as the host, and
  // then meets ALL where "=" must stand.
  Error err = EnsurePasswordlessSudo(sys, "two words");
  EXPECT_THAT(err.message(),
              MatchesRegex("validating sudoers for two words: visudo -cf /proc/[0-9]+/fd/[0-9]+: exit status 1: .*syntax error.*"));
  EXPECT_FALSE(statOf("/etc/sudoers.d/two words").exists);
  EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace kdr::sys
