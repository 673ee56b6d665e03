#include "common/system/sudoers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"

namespace kdr::sys {
namespace {

using ::testing::ElementsAre;

TEST(EnsurePasswordlessSudo, WritesTheValidatedLine) {
  FakeSystem fake;
  ASSERT_FALSE(EnsurePasswordlessSudo(fake, "korvane"));
  EXPECT_THAT(fake.calls, ElementsAre("ValidateSudoers", "WriteFile /etc/sudoers.d/korvane 0440 root"));
  const auto& file = fake.files.at("/etc/sudoers.d/korvane");
  EXPECT_EQ(file.content, "korvane ALL=(ALL) NOPASSWD: ALL\n");
  EXPECT_EQ(file.mode, 0440u);
}

TEST(EnsurePasswordlessSudo, WritesNothingVisudoRejects) {
  FakeSystem fake;
  fake.failOn("ValidateSudoers", "visudo -cf /proc/42/fd/7: exit status 1: /proc/42/fd/7:1:5: syntax error");
  EXPECT_EQ(EnsurePasswordlessSudo(fake, "korvane").message(),
            "validating sudoers for korvane: visudo -cf /proc/42/fd/7: exit status 1: /proc/42/fd/7:1:5: syntax error");
  EXPECT_FALSE(fake.called("WriteFile"));
}

}  // namespace
}  // namespace kdr::sys
