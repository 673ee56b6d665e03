/*
 * Feeds fixed texts, laid out as the kernel writes them, to the three /proc parsers and compares
 * the results. No process is started and /proc is not read, so the outcome does not depend on the
 * machine.
 */
#include "common/system/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kdr::sys {
namespace {

using ::testing::ElementsAre;

TEST(ParseProcessStatus, TakesTheIdsAndGroupsAKernelShows) {
  const std::string text =
      "Name:\tsudo\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4321\nPid:\t4321\nPPid:\t4300\n"
      "Uid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\nFDSize:\t64\nGroups:\t4 27 1000 \nNStgid:\t4321\n";
  ProcessStatus st;
  ASSERT_TRUE(parseProcessStatus(text, st));
  EXPECT_EQ(st.name, "sudo");
  EXPECT_EQ(st.state, 'S');
  EXPECT_EQ(st.ppid, 4300);
  // Real uid 1000 with the others 0, as for a sudo the account started: the order must be kept.
  EXPECT_THAT(st.uids, ElementsAre(1000, 0, 0, 0));
  EXPECT_THAT(st.gids, ElementsAre(1000, 1000, 1000, 1000));
  // The blank after 1000 in the text adds no further entry.
  EXPECT_THAT(st.groups, ElementsAre(4, 27, 1000));

  // A process without supplementary groups has an empty Groups line; one without Uid is no
  // status at all.
  ProcessStatus none;
  ASSERT_TRUE(parseProcessStatus("Name:\tx\nState:\tZ (zombie)\nPPid:\t1\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t\n", none));
  EXPECT_EQ(none.state, 'Z');
  EXPECT_TRUE(none.groups.empty());
  ProcessStatus broken;
  EXPECT_FALSE(parseProcessStatus("Name:\tx\nPPid:\t1\n", broken));
}

TEST(SessionFromStat, CountsFieldsFromTheLastParenthesis) {
  // The command name is the process's own choice: blanks and parentheses included.
  EXPECT_EQ(sessionFromStat("4321 (sudo) S 4300 4321 4100 34816 4321 4194560 0 0"), 4100);
  // Counted from the first ')' instead, the fourth word would be 1.
  EXPECT_EQ(sessionFromStat("77 (a) b (c) S 1 77 77 0 -1"), 77);
  EXPECT_EQ(sessionFromStat("garbage"), 0);
  EXPECT_EQ(sessionFromStat("1 (x) S 0"), 0);
}

TEST(UnitInUserSlice, TheUnitRightBelowTheAccountsSlice) {
  struct Case {
    const char* name;
    std::string cgroups;
    std::string unit;
  };
  // All cases ask for uid 1000. In the container case and the v1 case the unified path is "/";
  // only the latter has a systemd line to fall back on. The last path has no '/' after the slice,
  // so no unit lies below it.
  const Case cases[] = {
      {"a login session", "0::/user.slice/user-1000.slice/session-3.scope\n", "session-3.scope"},
      {"an application of its desktop",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/vte-spawn-1.scope\n",
       "user@1000.service"},
      {"another account's session", "0::/user.slice/user-1001.slice/session-4.scope\n", ""},
      {"a system service", "0::/system.slice/cron.service\n", ""},
      {"no cgroup of its own (a container)", "0::/\n", ""},
      {"cgroup v1 beside the unified hierarchy",
       "12:cpuset:/\n1:name=systemd:/user.slice/user-1000.slice/session-c2.scope\n0::/\n", "session-c2.scope"},
      {"the slice itself", "0::/user.slice/user-1000.slice\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unitInUserSlice(c.cgroups, 1000), c.unit) << c.name;
}

}  // namespace
}  // namespace kdr::sys
