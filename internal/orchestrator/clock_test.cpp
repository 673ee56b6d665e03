/*
 * Drives checkClock with a fake system that answers with chosen clock states and a wait that runs
 * on simulated time, so two minutes pass at once. The first test walks through the possible
 * verdicts along with the sleeps and console lines they cause. The others cover the waiting budget
 * shared by a run's refusals, and a clock state that cannot be read.
 */
#include "internal/orchestrator/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "tests/support/test_console.h"

namespace kdr::orchestrator {
namespace {

using namespace std::chrono_literals;
using sys::ClockState;
using ::testing::HasSubstr;

// The four states checkClock tells apart, in the reverse of the order in which it tests for them.
constexpr ClockState noService{.canNTP = false, .ntp = false, .synchronized = false};
constexpr ClockState off{.canNTP = true, .ntp = false, .synchronized = false};
constexpr ClockState unsynchronised{.canNTP = true, .ntp = true, .synchronized = false};
constexpr ClockState synchronised{.canNTP = true, .ntp = true, .synchronized = true};

// A run's wait with a clock of its own: the sleeps are recorded and move that clock on, and the
// wait is shown on a console as a run shows it.
struct Waiting {
  // Declared before `wait`, whose callbacks use the console, the time and the list of sleeps.
  TestConsole console;
  std::chrono::steady_clock::time_point t{};
  std::vector<sys::PolledWait::Duration> sleeps;
  // The callbacks hold `this`, so a Waiting must stay where it was built: a copy's callbacks would
  // still act on the first object.
  sys::PolledWait wait{
      .budget = sys::clockSyncBudget,
      .now = [this] { return t; },
      .sleep =
          [this](sys::PolledWait::Duration d) {
            sleeps.push_back(d);
            // Without this step simulated time would stand still, and a wait measured by `now`
            // would see none of it pass.
            t += d;
          },
      .report = [this](const std::string& what, sys::PolledWait::Duration waited,
                       bool over) { console.ui.Wait(what, waited, over); },
  };
};

const std::string waitLine = "  waiting for the clock to be synchronised with a time server\u2026\n";

TEST(CheckClock, WaitsForATimeServiceOnlyAndExplainsTheRest) {
  const http::CertificateTimeError expired{.notYetValid = false};
  const http::CertificateTimeError early{.notYetValid = true};
  struct Case {
    std::string name;
    std::vector<ClockState> states;  // what timedatectl says, one a question; the last stays
    http::CertificateTimeError refused;
    bool tryAgain;
    std::vector<std::string> says;  // parts of the explanation
    std::size_t sleeps;             // of a second each
    std::string console;
  };
  // The first four cases expect no sleep and an empty console, since waiting cannot help when the
  // service is missing or off, or the clock is already right. Only the last two, with the service
  // on, wait.
  const Case cases[] = {
      {"no time service installed", {noService}, early, false,
       {"the clock is not synchronised with a time server, and no time service is installed to do it: if the date "
        "is wrong, set the clock by hand (\"timedatectl set-time 'YYYY-MM-DD HH:MM:SS'\", in local time), then run "
        "kdr-install again"},
       0, ""},
      {"time synchronisation off", {off}, early, false,
       {"the clock is not synchronised with a time server: time synchronisation is off: if the date is wrong, turn "
        "it on (\"timedatectl set-ntp true\"; the network must let NTP through) or set the clock by hand"},
       0, ""},
      {"synchronised, the certificate expired", {synchronised}, expired, false,
       {"the clock is synchronised with a time server, so the certificate itself has expired: if the date is right, "
        "the server's certificate must be replaced"},
       0, ""},
      {"synchronised, the certificate not valid yet", {synchronised}, early, false,
       {"so the certificate itself is not valid yet"}, 0, ""},
      {"synchronised after three seconds", {unsynchronised, unsynchronised, unsynchronised, synchronised}, early, true,
       {}, 3, waitLine + "  waited 3s for the clock to be synchronised with a time server\n"},
      {"never synchronised", {unsynchronised}, early, false,
       {"the clock is not synchronised with a time server: the time service has not reached one in the 2m0s "
        "kdr-install waited (a network that blocks NTP, UDP port 123, keeps it from ever doing so): if the date is "
        "wrong, let NTP through, or turn the service off (\"timedatectl set-ntp false\") and set the clock by hand"},
       120,
       waitLine + "  still waiting for the clock to be synchronised with a time server, 1m0s so far\u2026\n" +
           "  waited 2m0s for the clock to be synchronised with a time server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::FakeSystem fs;
    // All but the last state are queued as one-time answers, and the last becomes the lasting one.
    // With three unsynchronised states and then a synchronised one, three questions fail, each
    // followed by a one-second sleep, and the fourth succeeds: "waited 3s".
    fs.clockStates.assign(c.states.begin(), c.states.end() - 1);
    fs.clock = c.states.back();
    // New for each case, so every case starts with an unspent budget and an empty console.
    Waiting w;
    http::ClockVerdict verdict = checkClock(fs, w.wait, c.refused);
    EXPECT_EQ(verdict.tryAgain, c.tryAgain);
    // A verdict to try again carries no explanation, as there is nothing for the technician to do.
    if (c.tryAgain) {
      EXPECT_EQ(verdict.explanation, "");
    }
    for (const auto& part : c.says) EXPECT_THAT(verdict.explanation, HasSubstr(part));
    // Compares both number and length: 120 sleeps of one second make up the two minutes of the
    // last case.
    EXPECT_EQ(w.sleeps, std::vector<sys::PolledWait::Duration>(c.sleeps, 1s));
    EXPECT_EQ(w.console.text(), c.console);
  }
}

// Two minutes in all over a run: a later refusal finds the budget spent and waits no more.
TEST(CheckClock, WaitsTwoMinutesInAllOverARun) {
  sys::FakeSystem fs;
  // No queued answers, so the clock stays unsynchronised however often it is asked.
  fs.clock = unsynchronised;
  Waiting w;
  ASSERT_FALSE(checkClock(fs, w.wait, {}).tryAgain);
  EXPECT_EQ(w.wait.spent, 2min);
  // Forgets the first call's sleeps and questions but keeps w.wait, whose spent budget is what the
  // second call must respect.
  w.sleeps.clear();
  fs.calls.clear();
  http::ClockVerdict later = checkClock(fs, w.wait, {});
  EXPECT_FALSE(later.tryAgain);
  EXPECT_THAT(later.explanation, HasSubstr("has not reached one in the 2m0s kdr-install waited"));
  EXPECT_TRUE(w.sleeps.empty());
  // The clock is still asked once, so a clock put right in the meantime would be noticed even with
  // no budget left.
  EXPECT_EQ(fs.calls, std::vector<std::string>{"TimeSync"});
}

// A failed question says nothing about the clock, so the verdict admits that, quotes the error and
// offers both remedies.
TEST(CheckClock, AClockThatCannotBeAskedIsSaidSo) {
  sys::FakeSystem fs;
  fs.failOn("TimeSync", "timedatectl show: exit status 1: System has not been booted with systemd as init system");
  Waiting w;
  http::ClockVerdict verdict = checkClock(fs, w.wait, {});
  EXPECT_FALSE(verdict.tryAgain);
  EXPECT_EQ(verdict.explanation,
            "whether the clock is synchronised with a time server is not known (timedatectl show: exit status 1: "
            "System has not been booted with systemd as init system): if the date is wrong, turn on time "
            "synchronisation (\"timedatectl set-ntp true\") or set the clock by hand (\"timedatectl set-time "
            "'YYYY-MM-DD HH:MM:SS'\", in local time), then run kdr-install again");
  // The failure ends the matter at once instead of being retried until the budget runs out.
  EXPECT_TRUE(w.sleeps.empty());
}

}  // namespace
}  // namespace kdr::orchestrator
