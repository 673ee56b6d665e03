/*
 * Checks the choice of spared processes and the ending of the others against process tables
 * written by hand. The ownSession cases compare its whole result for different ways of starting
 * the installer. The EndingTest cases load a table into a FakeSystem, run EndAdminProcesses, and
 * then compare the returned lists, the calls the fake recorded, the processes left in its table
 * and the recorded sleeps. The installer is pid 100 in these tables.
 */
#include "common/system/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_system.h"

namespace kdr::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The defaults describe a process with no known unit, terminal session or login, so a case spells
// out only the facts that ownSession is to decide by.
Process proc(long pid, long ppid, std::string command, bool ofUser, std::vector<std::string> groups,
             std::string unit = "", long session = 0, bool login = false) {
  return Process{.pid = pid, .ppid = ppid, .command = std::move(command), .ofUser = ofUser,
                 .groups = std::move(groups), .loginOfUser = login, .unit = std::move(unit), .session = session};
}

std::vector<long> pids(const std::vector<Process>& ps) {
  std::vector<long> out;
  for (const auto& p : ps) out.push_back(p.pid);
  return out;
}

// The installer as root from a console of another account: none of its line is the account's.
const std::vector<Process> fromRootConsole = {
    proc(1, 0, "systemd", false, {"root"}),
    proc(90, 1, "bash", false, {"root"}, "", 90),
    proc(100, 90, "kdr-install", false, {"root"}, "", 90),
};
// The installer through sudo from a terminal of the account's login session 2.
const std::vector<Process> fromLoginSession = {
    proc(1, 0, "systemd", false, {"root"}),
    proc(80, 1, "bash", true, {"customer", "sudo"}, "session-2.scope", 80, true),
    proc(95, 80, "sudo", true, {"customer", "sudo"}, "session-2.scope", 80, true),
    proc(100, 95, "kdr-install", false, {"root"}, "session-2.scope", 100, true),
};

// Each case joins the installer's line with other processes and compares the exact set of spared
// pids, so a process spared by mistake fails the test just as a missing one does.
TEST(OwnSession, TellsWhetherTheInstallerRunsInASessionOfTheAccountAndWhatBelongsToIt) {
  struct Case {
    const char* name;
    std::vector<Process> line;  // the installer (pid 100) and its ancestors
    bool startedByUser;
    std::vector<Process> others;
    bool inside;
    std::set<long> spared;
    std::string sessionName;
  };
  // One process for each way of being tied to the account: a login session's unit, a terminal
  // session alone, and the service manager's unit. Which of them a case spares shows which rule
  // applied.
  const auto elsewhere = std::vector<Process>{
      proc(200, 1, "bash", true, {"customer", "sudo"}, "session-4.scope", 200, true),  // an ssh login
      proc(210, 1, "sleep", true, {"customer", "sudo"}, "", 210),                      // su customer -c ... &
      proc(220, 1, "gnome-shell", true, {"customer", "sudo"}, "user@1000.service", 220, true),
  };
  // In the desktop case the line's unit starts with "user@", so 200 and 220 are spared for having
  // a unit at all, while 210 has none and its terminal session 210 is not among the line's 60 and
  // 75. In the container case no unit is known, and 51 is spared through terminal session 50,
  // which it shares with the shell. In the pkexec case only startedByUser sets `inside`; the line
  // offers no unit or terminal of the account to match, so the ancestors alone are spared.
  const Case cases[] = {
      {"root's console", fromRootConsole, false, elsewhere, false, {1, 90, 100}, ""},
      {"a terminal of the account's login session", fromLoginSession, false,
       {proc(81, 80, "sleep", true, {"customer", "sudo"}, "session-2.scope", 80, true), elsewhere[0], elsewhere[1]},
       true, {1, 80, 81, 95, 100}, "session 2"},
      {"a terminal of the account's desktop, under its service manager",
       {proc(1, 0, "systemd", false, {"root"}),
        proc(60, 1, "systemd", true, {"customer", "sudo"}, "user@1000.service", 60),
        proc(70, 60, "gnome-terminal-", true, {"customer", "sudo"}, "user@1000.service", 60),
        proc(75, 70, "bash", true, {"customer", "sudo"}, "user@1000.service", 75),
        proc(100, 75, "kdr-install", false, {"root"}, "user@1000.service", 100)},
       false, elsewhere, true, {1, 60, 70, 75, 100, 200, 220}, ""},
      {"a terminal session without logind (a container)",
       {proc(1, 0, "init", false, {"root"}), proc(50, 1, "sh", true, {"customer", "sudo"}, "", 50),
        proc(100, 50, "kdr-install", false, {"root"}, "", 100)},
       false, {proc(51, 50, "sleep", true, {"customer", "sudo"}, "", 50), elsewhere[1]}, true, {1, 50, 51, 100}, ""},
      {"reparented, known by its login only",
       {proc(1, 0, "systemd", false, {"root"}), proc(100, 1, "kdr-install", false, {"root"}, "session-5.scope", 100, true)},
       false, {proc(300, 1, "bash", true, {"customer", "adm"}, "session-5.scope", 300, true), elsewhere[0]}, true,
       {1, 100, 300}, "session 5"},
      {"pkexec called by the account, nothing else known", fromRootConsole, true, elsewhere, true, {1, 90, 100}, ""},
  };
  for (const auto& c : cases) {
    ProcessTable table{.self = 100, .startedByUser = c.startedByUser, .processes = c.line};
    table.processes.insert(table.processes.end(), c.others.begin(), c.others.end());
    OwnSession own = ownSession(table);
    EXPECT_EQ(own.inside, c.inside) << c.name;
    EXPECT_EQ(own.pids, c.spared) << c.name;
    EXPECT_EQ(own.name, c.sessionName) << c.name;
  }
}

struct EndingTest : ::testing::Test {
  FakeSystem fake;
  std::vector<std::chrono::milliseconds> slept;
  // With 300 ms of grace in steps of 100 ms, a round sleeps three times at most, which the
  // expected counts below rely on. The sleeps are recorded, so the tests do not really wait.
  EndingWait wait{.grace = std::chrono::milliseconds(300), .interval = std::chrono::milliseconds(100),
                  .sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); }, .rounds = 4};

  // The line goes in before the others, and the results follow the table's order, so the expected
  // pid lists depend on this.
  void machine(const std::vector<Process>& line, const std::vector<Process>& others) {
    fake.processTable = {.self = 100, .startedByUser = false, .processes = line};
    fake.processTable.processes.insert(fake.processTable.processes.end(), others.begin(), others.end());
  }
  // Leaves out the reads of the process table, whose number depends on rounds and waiting, and
  // keeps the calls that act on processes in their order.
  std::vector<std::string> endingCalls() const {
    std::vector<std::string> out;
    for (const auto& c : fake.calls) {
      if (!c.starts_with("Processes")) out.push_back(c);
    }
    return out;
  }
};

// Pid 202 is the account's but holds no administrators' group, and 203 is not the account's, so
// neither is reported as ended.
TEST_F(EndingTest, FromOutsideEveryProcessHoldingAnAdministratorsGroupEnds) {
  machine(fromRootConsole, {
                               proc(200, 1, "bash", true, {"customer", "sudo", "adm"}, "session-3.scope", 200, true),
                               proc(201, 1, "sleep", true, {"customer", "docker"}, "", 201),
                               proc(202, 1, "pulseaudio", true, {"customer", "audio"}, "user@1000.service", 202),
                               proc(203, 1, "cron", false, {"root"}, "", 203),
                           });
  auto r = EndAdminProcesses(fake, "customer", wait);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(pids(r->ended), ElementsAre(200, 201));
  EXPECT_THAT(r->kept, IsEmpty());
  // logind first (it ended the session), then a signal for what it could not reach.
  EXPECT_THAT(endingCalls(), ElementsAre("TerminateUser customer", "SignalProcess customer 201 terminated"));
  // terminate-user ends its service manager too, with what runs there.
  EXPECT_THAT(pids(fake.processTable.processes), ElementsAre(1, 90, 100, 203));
  // The check after SIGTERM already finds 201 gone, so the loop leaves before its first pause.
  EXPECT_THAT(slept, IsEmpty());
  EXPECT_EQ(processList(r->ended), "bash (pid 200) and sleep (pid 201)");
  // The order is that of adminGroups, not of the processes: "docker" comes before "adm" although
  // 200 holds "adm" and is listed first.
  EXPECT_THAT(adminGroupsHeld(r->ended), ElementsAre("sudo", "docker", "adm"));
}

TEST_F(EndingTest, FromInsideItsOwnSessionIsKeptAndTheOthersEnd) {
  machine(fromLoginSession, {
                                proc(81, 80, "sleep", true, {"customer", "sudo"}, "session-2.scope", 80, true),
                                proc(300, 1, "bash", true, {"customer", "sudo"}, "session-4.scope", 300, true),
                                proc(301, 300, "sleep", true, {"customer", "sudo"}, "session-4.scope", 300, true),
                            });
  auto r = EndAdminProcesses(fake, "customer", wait);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(pids(r->ended), ElementsAre(300, 301));
  // Pid 100 belongs to the same session but does not run as the account, so it is not listed; 81
  // comes last because it was added after the line.
  EXPECT_THAT(pids(r->kept), ElementsAre(80, 95, 81));
  EXPECT_EQ(r->keptSession, "session 2");
  // Never terminate-user, which would end the installer's own session too.
  EXPECT_THAT(endingCalls(), ElementsAre("TerminateSession 4"));
  EXPECT_THAT(pids(fake.processTable.processes), ElementsAre(1, 80, 95, 100, 81));
}

// Round one sends SIGTERM to 201 and waits in vain; round two kills it, which brings up 205. That
// wait looks for 201 only, so it ends at once, and round three finds 205 and goes straight to
// SIGKILL. Round four finds nothing and stops.
TEST_F(EndingTest, WhatOutlivesSIGTERMGetsSIGKILLAndLaterChildrenAreFound) {
  machine(fromRootConsole, {proc(201, 1, "sh", true, {"customer", "sudo"}, "", 201)});
  fake.ignoresTerm = {201};
  // The shell's loop had started another child, which holds the group too.
  fake.startsWhenEnded[201] = proc(205, 1, "sleep", true, {"customer", "sudo"}, "", 201);
  auto r = EndAdminProcesses(fake, "customer", wait);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(pids(r->ended), ElementsAre(201, 205));
  EXPECT_THAT(endingCalls(), ElementsAre("TerminateUser customer", "SignalProcess customer 201 terminated",
                                         "SignalProcess customer 201 killed", "SignalProcess customer 205 killed"));
  // Waited the grace after SIGTERM, in steps, and not after the SIGKILLs that worked at once.
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(100)));
}

TEST_F(EndingTest, AProcessThatCannotBeEndedStopsTheRunNamingIt) {
  machine(fromRootConsole, {proc(201, 1, "sleep", true, {"customer", "sudo", "lxd"}, "", 201)});
  fake.unending = {201};
  auto r = EndAdminProcesses(fake, "customer", wait);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "processes of 'customer' still hold the groups sudo and lxd after kdr-install ended them: sleep (pid 201)");
  EXPECT_EQ(fake.callsStartingWith("SignalProcess").size(), 4u);  // a round each, then it gives up
  // Four rounds of three sleeps each, since the process is still there at every check.
  EXPECT_EQ(slept.size(), 12u);

  FakeSystem failing;
  failing.failOn("Processes", "listing processes: boom");
  EXPECT_EQ(EndAdminProcesses(failing, "customer", wait).error().message(), "listing processes: boom");
}

// The account's other session holds no administrators' group, so the call returns before logind is
// asked, with the installer's own session already listed in `kept`.
TEST_F(EndingTest, NothingHoldingAGroupMeansNothingToDo) {
  machine(fromLoginSession, {proc(300, 1, "firefox", true, {"customer"}, "session-4.scope", 300, true)});
  auto r = EndAdminProcesses(fake, "customer", wait);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->ended, IsEmpty());
  EXPECT_THAT(pids(r->kept), ElementsAre(80, 95));
  EXPECT_THAT(endingCalls(), IsEmpty());
}

TEST(ProcessList, NamesAFewAndCountsTheRest) {
  std::vector<Process> ps;
  for (long pid = 1; pid <= 7; ++pid) ps.push_back(proc(pid, 0, "sleep", true, {}));
  EXPECT_EQ(processList({}), "");
  EXPECT_EQ(processList({ps[0]}), "sleep (pid 1)");
  // Seven processes with two shown leave five, and the count is joined to the names as if it were
  // the last of them.
  EXPECT_EQ(processList(ps, 2), "sleep (pid 1), sleep (pid 2) and 5 more");
}

}  // namespace
}  // namespace kdr::sys
