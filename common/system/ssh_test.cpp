/*
 * Runs DenySSHUser against a FakeSystem that keeps the files and calls it receives. One test goes
 * through the states of the ssh service and checks the file and the reload; the other makes single
 * steps fail and checks that nothing after them runs.
 */
#include "common/system/ssh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"

namespace kdr::sys {
namespace {

using ::testing::ElementsAre;

TEST(DenySSHUser, WritesTheDenialAndReloadsOnlyARunningDaemon) {
  struct Case {
    const char* name;
    bool installed;
    bool active;
    bool reloads;
  };
  const Case cases[] = {
      {"running", true, true, true},
      {"stopped", true, false, false},
      {"not installed", false, false, false},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    // "not installed" leaves ssh out of the services altogether; the call must still succeed, with
    // no reload.
    if (c.installed) fake.services["ssh"].active = c.active;
    ASSERT_FALSE(DenySSHUser(fake, "customer")) << c.name;
    const auto& file = fake.files.at("/etc/ssh/sshd_config.d/10-kdr.conf");
    EXPECT_EQ(file.content, "DenyUsers customer\n") << c.name;
    EXPECT_EQ(file.content.size(), 19u) << c.name;
    EXPECT_EQ(file.mode, 0644u) << c.name;
    EXPECT_EQ(file.owner, "root") << c.name;
    // The directory comes first, because the file is written into it.
    EXPECT_EQ(fake.calls.front(), "Mkdir /etc/ssh/sshd_config.d 0755 root") << c.name;
    EXPECT_EQ(fake.called("ReloadService ssh"), c.reloads) << c.name;
  }
}

TEST(DenySSHUser, StopsAtTheFirstFailure) {
  FakeSystem noDir;
  noDir.failOn("Mkdir", "creating /etc/ssh/sshd_config.d: boom");
  EXPECT_EQ(DenySSHUser(noDir, "customer").message(), "creating /etc/ssh/sshd_config.d: boom");
  EXPECT_FALSE(noDir.called("WriteFile"));

  FakeSystem noQuery;
  noQuery.failOn("ServiceActive", "checking service \"ssh\": boom");
  EXPECT_EQ(DenySSHUser(noQuery, "customer").message(), "checking service \"ssh\": boom");
  // The file is written before the service is queried, and a failed query does not take it back.
  EXPECT_TRUE(noQuery.files.contains("/etc/ssh/sshd_config.d/10-kdr.conf"));
  EXPECT_FALSE(noQuery.called("ReloadService"));
}

}  // namespace
}  // namespace kdr::sys
