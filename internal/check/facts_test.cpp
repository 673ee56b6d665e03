/*
 * Puts scripted getcap and id commands in place of the real ones and checks how MachineFacts reads
 * their output, their failure and their absence.
 */
#include "internal/check/facts.h"

#include <gtest/gtest.h>

#include "tests/support/fake_tools.h"

namespace kdr::check {
namespace {

using sys::testing::FakeTools;

// getcap speaks two dialects; both name the same capabilities.
TEST(MachineFacts, CapabilitiesInEitherSpellingOfGetcap) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"libcap 2.4x", "/usr/sbin/smartctl cap_sys_rawio=ep\n", "cap_sys_rawio=ep"},
      {"older libcap", "/usr/sbin/smartctl = cap_sys_rawio+ep\n", "cap_sys_rawio=ep"},
      {"no capabilities", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    // printf '%s' passes the text on as it is, so the empty case really prints nothing, not even a
    // newline.
    tools.add("getcap", "printf '%s' '" + c.output + "'");
    MachineFacts facts;
    EXPECT_EQ(facts.capabilities("/usr/sbin/smartctl").value(), c.want);
  }
}

TEST(MachineFacts, WithoutGetcapNothingHasCapabilities) {
  FakeTools tools;  // PATH holds no getcap
  MachineFacts facts;
  EXPECT_EQ(facts.capabilities("/usr/sbin/smartctl").value(), "");
}

TEST(MachineFacts, GroupMembershipFromIdAndUnknownUsers) {
  FakeTools tools;
  // The arguments are -Gn, -- and the user, so $3 is the user name; any other user makes the
  // command fail as for an unknown account.
  tools.add("id", "[ \"$3\" = telegraf ] || exit 1; echo 'telegraf adm disk'");
  MachineFacts facts;
  EXPECT_TRUE(facts.inGroup("telegraf", "disk").value());
  // "dis" is only the beginning of "disk": names must match whole.
  EXPECT_FALSE(facts.inGroup("telegraf", "dis").value());
  EXPECT_FALSE(facts.inGroup("nobody-here", "disk").value());
}

}  // namespace
}  // namespace kdr::check
