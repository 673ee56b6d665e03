#include "common/system/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_tools.h"

namespace kdr::sys {
namespace {

using testing::FakeTools;

// `timedatectl show` as systemd 249 to 255 print it.
std::string shown(const char* canNTP, const char* ntp, const char* synchronized) {
  // The doubled backslashes leave \n for the shell's printf to turn into line ends. Keys such as
  // LocalRTC are there to be ignored by the parser.
  return fmt::format(
      "printf 'Timezone=Europe/Berlin\\nLocalRTC=no\\nCanNTP={}\\nNTP={}\\nNTPSynchronized={}\\n"
      "TimeUSec=Thu 2020-01-02 03:04:05 CET\\nRTCTimeUSec=Thu 2020-01-02 02:04:05 CET\\n'",
      canNTP, ntp, synchronized);
}

TEST(TimeSync, AsTimedatectlShowSaysIt) {
  struct Case {
    std::string name;
    std::optional<std::string> body;  // none: no timedatectl at all
    ClockState want;
    std::string err;
  };
  // Two good values do not make up for a third that is missing: the whole read fails and names the
  // key. The last message ends in a colon and a space because the tool's output, empty here, is
  // appended to it.
  const Case cases[] = {
      {"synchronised", shown("yes", "yes", "yes"), {true, true, true}, ""},
      {"service on, not yet synchronised", shown("yes", "yes", "no"), {true, true, false}, ""},
      {"service off", shown("yes", "no", "no"), {true, false, false}, ""},
      {"no service installed", shown("no", "no", "no"), {false, false, false}, ""},
      {"a value missing", "printf 'CanNTP=yes\\nNTP=yes\\n'", {}, "timedatectl show: no yes or no for NTPSynchronized"},
      {"not systemd", "echo 'System has not been booted with systemd as init system (PID 1). Can'\"'\"'t operate.'; "
                      "exit 1",
       {}, "timedatectl show: exit status 1: System has not been booted with systemd as init system (PID 1). Can't "
           "operate."},
      {"not installed", std::nullopt, {},
       R"(timedatectl show: exec: "timedatectl": executable file not found in $PATH: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    if (c.body) tools.add("timedatectl", *c.body);
    ExecSystem sys;
    auto state = sys.TimeSync();
    if (c.err.empty()) {
      ASSERT_TRUE(state) << state.error().message();
      EXPECT_EQ(*state, c.want);
      EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{{"timedatectl", "show"}}));
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace kdr::sys
