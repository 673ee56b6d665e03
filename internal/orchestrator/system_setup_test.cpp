/*
 * Runs the setup stage against a FakeSystem, which stands in for the machine and records the calls
 * made on it, and a TestConsole, which captures what is printed. A test prepares the machine, runs
 * the stage, then compares the printed lines, the recorded calls and the machine's final state.
 * stepLabels is the shared expectation: its order gives the expected console text, and its indices
 * tell at which step a failure should stop the run. Call order is read from positions in fs.calls,
 * so a test that judges a later run alone first clears the calls or the console text. The password
 * variable and the child process near the end belong to the real test process, not to the fake.
 */
#include "internal/orchestrator/system_setup.h"

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/system/exec.h"
#include "tests/support/fake_system.h"
#include "internal/orchestrator/run.h"
#include "tests/support/test_console.h"
#include "tests/support/stage_fixture.h"
#include "internal/orchestrator/stages.h"

namespace kdr::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::NoEnrolment;

// The position of a label matters as much as its text: EachFailingRowEndsTheStageThere and the
// ConfigureKioskAccount tests address rows by index (0 is the refresh, 4 the kiosk user, 18 the
// Telegraf credentials). A step added in the middle shifts the indices after it, and those tests
// must follow.
const std::vector<std::string> stepLabels = {
    "Refreshing package lists (apt-get update) — this can take a minute on a fresh machine",
    "Configuring passwordless sudo for 'korvane'",
    "Removing the GNOME first-login welcome",
    "Disabling Ubuntu release-upgrade prompt",
    "Ensuring kiosk user 'customer'",
    "Denying SSH access for 'customer'",
    "Configuring kiosk auto-login",
    "Hiding the account list on the login screen",
    "Ensuring Firefox is installed",
    "Suppressing Firefox startup/messaging tabs",
    "Writing kiosk waiting page",
    "Configuring kiosk startup item for 'customer'",
    "Disabling screen lock for 'customer'",
    "Disabling update-notifier popup for 'customer'",
    "Disabling notification banners and desktop shortcuts for 'customer'",
    "Installing Telegraf",
    "Installing SMART/NVMe diagnostics",
    "Granting Telegraf disk device access",
    "Writing Telegraf credentials",
};

// The host name line is kept out of stepLabels because it varies with MachineName: a done line, a
// failed line with a warning, or a plain sentence when no name is assigned.
std::vector<std::string> labelsWith(std::string first) {
  std::vector<std::string> all = {std::move(first)};
  all.insert(all.end(), stepLabels.begin(), stepLabels.end());
  return all;
}

// A freshly enrolled machine: the management account exists, and installing the Telegraf
// package brings its group (the fake's package manager does not).
struct SetupStage : ::testing::Test {
  // fs and console must be declared before stage, which holds references to them: members are
  // initialised in declaration order and destroyed in reverse.
  sys::FakeSystem fs;
  TestConsole console;
  SystemSetup stage{.Sys = fs, .UI = console.ui, .Version = "0.12.0", .MachineName = "lab-01"};

  void SetUp() override {
    fs.addUser("korvane", 1000);
    fs.groups.insert("telegraf");
    // Two loopback lines as on a machine still named ubuntu; InvalidMachineNameWarnsAndContinues
    // compares against this exact text to show that the file was not touched.
    fs.addFile("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 ubuntu\n");
    stage.Credential.InfluxDB = {credential::Secret("influx-token"), "https://influx.test", "kdr", "m"};
    stage.Credential.MachineRecordID = "rec-1";
  }
};

TEST_F(SetupStage, FirstRunConfiguresTheWholeMachine) {
  ASSERT_FALSE(stage.Run());
  // The whole text is compared, so a missing, extra or reordered line fails: the host name line
  // first, then the 19 labels.
  EXPECT_EQ(console.text(), doneLines(labelsWith("Setting machine hostname")));

  EXPECT_EQ(fs.hostname, "lab-01");
  EXPECT_EQ(fs.files["/etc/sudoers.d/korvane"].content, "korvane ALL=(ALL) NOPASSWD: ALL\n");
  ASSERT_TRUE(fs.users.contains("customer"));
  // The fixture leaves KioskPassword empty, so this is defaultKioskPassword being applied.
  EXPECT_EQ(fs.users["customer"].password, "brisk-harbour");
  EXPECT_TRUE(fs.packages.contains("firefox"));
  EXPECT_TRUE(fs.packages.contains("telegraf"));
  EXPECT_TRUE(fs.users["telegraf"].groups.contains("disk"));
  for (const char* path : {"/etc/ssh/sshd_config.d/10-kdr.conf", "/etc/gdm3/custom.conf",
                           "/etc/firefox/policies/policies.json", "/etc/update-manager/release-upgrades",
                           "/home/customer/kdr-app-waiting.html",
                           "/home/customer/.config/autostart/kdr-kiosk.desktop",
                           "/home/customer/.config/autostart/kdr-no-screen-lock.desktop",
                           "/home/customer/.config/autostart/update-notifier.desktop",
                           "/etc/apt/sources.list.d/influxdata.list", "/etc/default/telegraf"}) {
    EXPECT_TRUE(fs.files.contains(path)) << path;
  }
  // Version is given without a prefix and the header adds the "v": "0.12.0" becomes
  // "kdr-install/v0.12.0".
  EXPECT_THAT(fs.files["/etc/default/telegraf"].content,
              HasSubstr("# Created by kdr-install/v0.12.0\nINFLUX_URL=\"https://influx.test\"\n"));
  EXPECT_THAT(fs.files["/etc/default/telegraf"].content, HasSubstr("MACHINE_UUID=\"rec-1\"\n"));
}

// The final state alone would not reveal a wrong order, since the fake may accept calls that a
// real machine refuses; this test compares the positions of the calls instead.
TEST_F(SetupStage, OrderPutsPrerequisitesFirst) {
  ASSERT_FALSE(stage.Run());
  auto index = [&](const std::string& call) {
    auto it = std::find_if(fs.calls.begin(), fs.calls.end(),
                           [&](const std::string& c) { return c.starts_with(call); });
    // A call that was never made gets the index one past the end, which would satisfy an EXPECT_LT
    // as its right-hand side; this check makes the test fail in that case. It cannot be an ASSERT,
    // because the lambda returns a value.
    EXPECT_NE(it, fs.calls.end()) << call;
    return it - fs.calls.begin();
  };
  long refresh = index("AptUpdate");
  // The trailing space ends the account name, so that a longer name starting with "customer" would
  // not match.
  long created = index("CreateUser customer ");
  long telegraf = index("AptInstall telegraf");
  EXPECT_LT(index("SetHostname lab-01"), refresh);
  EXPECT_LT(refresh, index("AptInstall firefox"));
  // The page and the .config directory lie in the kiosk account's home and are owned by it, so the
  // account has to exist first.
  EXPECT_LT(created, index("WriteFile /home/customer/kdr-app-waiting.html 0644 customer"));
  EXPECT_LT(created, index("Mkdir /home/customer/.config 0755 customer"));
  // The fixture holds the telegraf group from the start, so using it too early would not fail by
  // itself; the comparison with the package installation is what catches that.
  EXPECT_LT(telegraf, index("AddUserToGroup telegraf disk"));
  EXPECT_LT(telegraf, index("WriteFileOwnerGroup /etc/default/telegraf 0640 korvane telegraf"));
}

TEST_F(SetupStage, SecondRunRepeatsEveryStepAndResetsThePassword) {
  ASSERT_FALSE(stage.Run());
  // A copy, not a reference: the second run works on fs.files itself.
  auto filesAfterFirst = fs.files;
  fs.users["customer"].password = "changed-by-someone";
  // Without this, the CreateUser call of the first run would still be found below.
  fs.calls.clear();
  console.out.str("");

  ASSERT_FALSE(stage.Run());
  EXPECT_EQ(console.text(), doneLines(labelsWith("Setting machine hostname")));
  EXPECT_EQ(fs.users["customer"].password, "brisk-harbour");
  EXPECT_FALSE(fs.called("CreateUser"));
  // Files are looked up by the paths of the first run, so one that the second run changed or
  // removed shows up as different content.
  for (const auto& [path, f] : filesAfterFirst) {
    EXPECT_EQ(fs.files[path].content, f.content) << path;
  }
}

// An existing account named customer may be the machine's first, an administrator: it leaves
// every administrators' group, with a line naming them, before it gets the published password.
TEST_F(SetupStage, AnExistingKioskAccountStopsAdministeringTheMachine) {
  // The fixture has no kiosk account; adding it here makes the stage take over an existing account
  // instead of creating one.
  fs.addUser("customer", 1001);
  fs.users["customer"].groups = {"adm", "audio", "sudo"};
  ASSERT_FALSE(stage.Run());
  // audio grants no administration and stays, which shows that groups are taken away selectively
  // and not by resetting the whole list.
  EXPECT_EQ(fs.users["customer"].groups, (std::set<std::string>{"audio"}));
  EXPECT_FALSE(fs.called("CreateUser customer"));
  EXPECT_EQ(fs.users["customer"].password, "brisk-harbour");
  const std::string ensured = "\u2192 Ensuring kiosk user 'customer'\u2026 done (T)\n";
  // The note comes after the step's done line, not in the middle of it. It names sudo before adm
  // although the account's set sorts adm first, so the order is not that of the set.
  EXPECT_THAT(console.text(), HasSubstr(ensured + "  Removed 'customer' from the groups sudo and adm: the kiosk "
                                                  "account must not administer this machine.\n"));

  // Once out, a run says nothing more about it.
  console.out.str("");
  ASSERT_FALSE(stage.Run());
  EXPECT_EQ(console.text(), doneLines(labelsWith("Setting machine hostname")));

  // One group reads as one.
  fs.users["customer"].groups = {"lpadmin"};
  console.out.str("");
  ASSERT_FALSE(stage.Run());
  EXPECT_THAT(console.text(), HasSubstr(ensured + "  Removed 'customer' from the group lpadmin: the kiosk account "
                                                  "must not administer this machine.\n"));
}

// Everything that lets the account administer goes before the password that is no secret: the
// groups, sudo (the installer's denial, then what sudo says), the sessions that kept the groups,
// and sudo's cached credentials.
TEST_F(SetupStage, TheKioskAccountLosesEveryRightBeforeItsPasswordIsSet) {
  fs.addUser("customer", 1001);
  fs.users["customer"].groups = {"sudo"};
  // sudo reads an included directory in lexical order and the last matching rule wins. That is why
  // the denial's file name starts with zz: it sorts after 90-cloud-init-users and overrides the
  // grant there.
  fs.addFile("/etc/sudoers", "%sudo ALL=(ALL:ALL) ALL\n@includedir /etc/sudoers.d\n", 0440);
  fs.files["/etc/sudoers.d"] = sys::FakeSystem::File{.dir = true};
  fs.addFile("/etc/sudoers.d/90-cloud-init-users", "customer ALL=(ALL) NOPASSWD:ALL\n", 0440);
  // The installer runs from root's console; customer's desktop session is still open.
  fs.processTable = {.self = 100, .startedByUser = false, .processes = {
      {.pid = 100, .ppid = 1, .command = "kdr-install", .groups = {"root"}},
      {.pid = 200, .ppid = 1, .command = "gnome-shell", .ofUser = true, .groups = {"customer", "sudo"},
       .loginOfUser = true, .unit = "session-2.scope", .session = 200},
  }};
  ASSERT_FALSE(stage.Run());
  auto at = [&](const std::string& call) {
    auto it = std::find_if(fs.calls.begin(), fs.calls.end(), [&](const std::string& c) { return c.starts_with(call); });
    EXPECT_NE(it, fs.calls.end()) << call;
    return it - fs.calls.begin();
  };
  // Groups go before sessions are ended because a running process keeps the groups it started
  // with, while a login made after the removal no longer gets them. sudo is asked after the denial
  // is written and the cached credentials are dropped, so its answer describes the final state,
  // and the password comes last.
  std::vector<long> order = {at("RemoveUserFromGroup customer sudo"), at("WriteFile /etc/sudoers.d/zz-kdr-deny-customer"),
                             at("TerminateUser customer"), at("DropSudoTimestamps customer"),
                             at("SudoGrants customer"), at("SetPassword customer")};
  // The positions must already be ascending; on failure the full list of calls is printed, since
  // the indices alone would explain little.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(fs.calls);
  // Of the two processes in the table only pid 200 is reported: it belongs to customer and holds
  // sudo, whereas pid 100 is the installer, running with root's group.
  EXPECT_THAT(console.text(),
              HasSubstr("\u2192 Ensuring kiosk user 'customer'\u2026 done (T)\n"
                        "  Removed 'customer' from the group sudo: the kiosk account must not administer this machine.\n"
                        "  /etc/sudoers.d/90-cloud-init-users grants 'customer' \"customer ALL=(ALL) NOPASSWD:ALL\"; "
                        "denied by /etc/sudoers.d/zz-kdr-deny-customer.\n"
                        "  Ended 1 process of 'customer' that still held the group sudo: gnome-shell (pid 200).\n"
                        "\u2192 Denying SSH access for 'customer'"));
  // The files of others stay as they were.
  EXPECT_EQ(fs.files["/etc/sudoers.d/90-cloud-init-users"].content, "customer ALL=(ALL) NOPASSWD:ALL\n");
  // The space after the path is needed: the denial is written under /etc/sudoers.d, and a search
  // for "WriteFile /etc/sudoers" would match that call as well.
  EXPECT_FALSE(fs.called("WriteFile /etc/sudoers "));
  // The session that held the group has been ended, so the closing lines have no reason to ask for
  // a restart.
  console.ui.WriteClosing();
  EXPECT_THAT(console.text(), Not(HasSubstr("Restart the machine")));
}

// Started from a terminal of customer's own session, the run cannot end that session: it goes
// on, and its closing lines say what that session keeps and that the machine must restart now.
TEST_F(SetupStage, RunFromTheKioskAccountsOwnSessionSaysToRestart) {
  fs.addUser("customer", 1001);
  fs.users["customer"].groups = {"sudo", "adm"};
  // The parent chain leads from the installer back to customer: 100 was started by sudo (95),
  // which was started by bash (80), all in session-3.scope. Ending that session would end the
  // installer in the middle of its run.
  fs.processTable = {.self = 100, .startedByUser = true, .processes = {
      {.pid = 80, .ppid = 1, .command = "bash", .ofUser = true, .groups = {"customer", "adm", "sudo"},
       .loginOfUser = true, .unit = "session-3.scope", .session = 80},
      {.pid = 95, .ppid = 80, .command = "sudo", .ofUser = true, .groups = {"customer", "adm", "sudo"},
       .loginOfUser = true, .unit = "session-3.scope", .session = 80},
      {.pid = 100, .ppid = 95, .command = "kdr-install", .groups = {"root"}, .loginOfUser = true,
       .unit = "session-3.scope", .session = 100},
  }};
  ASSERT_FALSE(stage.Run());
  EXPECT_FALSE(fs.called("TerminateUser"));
  EXPECT_FALSE(fs.called("SignalProcess"));
  // The open session does not hold back the password, unlike the cases of
  // WhatStillAdministersStopsTheRunBeforeThePassword, where rights remain that the run cannot
  // explain by its own session.
  EXPECT_EQ(fs.users["customer"].password, "brisk-harbour");
  // Drops the progress output so that the comparison below covers the closing lines alone.
  console.out.str("");
  console.ui.WriteClosing();
  // The session number 3 comes from the unit name session-3.scope, not from the session field,
  // which is 80. kdr-install itself is not listed, since it holds only root's group.
  EXPECT_EQ(console.text(),
            "kdr-install was started from a session of 'customer' (session 3) whose programs still hold the groups sudo "
            "and adm: bash (pid 80) and sudo (pid 95). They keep these administrator rights until the session ends, "
            "though sudo refuses them already.\n"
            "Restart the machine now: the restart ends that session and starts the kiosk.\n");
}

// Each case leaves the kiosk account, or the machine, in a state where a published password or an
// automatic login must not follow, and expects an error that names the obstacle.
TEST_F(SetupStage, WhatStillAdministersStopsTheRunBeforeThePassword) {
  struct Case {
    const char* name;
    std::function<void(sys::FakeSystem&)> machine;
    std::string error;
  };
  const Case cases[] = {
      {"a process that cannot be ended",
       [](sys::FakeSystem& f) {
         f.processTable = {.self = 100, .startedByUser = false, .processes = {
             {.pid = 300, .ppid = 1, .command = "sleep", .ofUser = true, .groups = {"customer", "docker"}}}};
         // Pid 300 stays in the table however it is ended, so the wait runs out and the error
         // names it together with its group, docker.
         f.unending = {300};
       },
       "processes of 'customer' still hold the group docker after kdr-install ended them: sleep (pid 300)"},
      {"sudo still grants it",
       [](sys::FakeSystem& f) {
         // sudo's own answer decides here: the account is in no administrators' group, yet sudo
         // reports a grant even after the denial has been written.
         f.sudoGrants["customer"] = {"(ALL) ALL"};
         f.addFile("/etc/sudoers", "@includedir /etc/sudoers.d\n", 0440);
         f.files["/etc/sudoers.d"] = sys::FakeSystem::File{.dir = true};
         // Makes korvane an administrator, so that the run gets past the check for a remaining
         // administrator, which the last case fails, and reaches sudo's answer.
         f.addFile("/etc/sudoers.d/korvane", "korvane ALL=(ALL) NOPASSWD: ALL\n", 0440);
       },
       "sudo still grants 'customer' \"(ALL) ALL\": a rule that sudo finds after /etc/sudoers.d/zz-kdr-deny-customer"},
      // run-step on a machine never enrolled, whose one administrator is customer
      {"nobody else administers the machine",
       [](sys::FakeSystem& f) { f.users["customer"].groups = {"sudo"}; },
       "'customer' administers this machine and 'korvane' does not (/etc/sudoers.d/korvane is missing): taking the "
       "kiosk account's rights would leave nobody who can; run kdr-install in full first, which makes 'korvane' an "
       "administrator"},
  };
  for (const auto& c : cases) {
    sys::FakeSystem f;
    f.addUser("korvane", 1000);
    f.addUser("customer", 1001);
    c.machine(f);
    TestConsole out;
    SystemSetup setup{.Sys = f, .UI = out.ui};
    // Replaces the pause between checks, so the case with an unending process finishes without
    // really waiting.
    setup.ProcessEnding.sleep = [](std::chrono::milliseconds) {};
    // Calls the kiosk steps directly, as Run would configure sudo for korvane first and the last
    // case could then not arise.
    Error err = setup.configureKioskAccount();
    EXPECT_THAT(err.message(), HasSubstr(c.error)) << c.name;
    // The error alone is not enough: neither the password nor the automatic login may have been
    // set up before it was returned.
    EXPECT_FALSE(f.called("SetPassword")) << c.name;
    EXPECT_FALSE(f.called("WriteFile /etc/gdm3/custom.conf")) << c.name;
  }
}

TEST_F(SetupStage, KioskPasswordSettingIsUsedAndNeverPrinted) {
  stage.KioskPassword = "s3cret-kiosk";
  ASSERT_FALSE(stage.Run());
  EXPECT_EQ(fs.users["customer"].password, "s3cret-kiosk");
  EXPECT_THAT(console.out.str(), Not(HasSubstr("s3cret-kiosk")));
  // The recorded calls are searched too, because a password in a command's text would be as
  // exposed as one on the console.
  for (const auto& c : fs.calls) EXPECT_THAT(c, Not(HasSubstr("s3cret-kiosk")));
}

TEST_F(SetupStage, NoMachineNameLeavesTheHostNameAlone) {
  stage.MachineName = "";
  ASSERT_FALSE(stage.Run());
  // With no name to apply there is no progress line for the host name, only this sentence, and the
  // remaining steps run as usual.
  EXPECT_EQ(console.text(), "No machine name assigned yet; leaving the hostname unchanged.\n" +
                                doneLines(stepLabels));
  EXPECT_FALSE(fs.called("WriteFile /etc/hostname"));
  EXPECT_FALSE(fs.called("WriteFile /etc/hosts"));
  EXPECT_FALSE(fs.called("SetHostname"));
}

// The name differs from the accepted "lab-01" only in its capital letter. A bad name is a warning,
// not an error: the step's line reads failed, but Run goes on and succeeds.
TEST_F(SetupStage, InvalidMachineNameWarnsAndContinues) {
  stage.MachineName = "Lab-01";
  ASSERT_FALSE(stage.Run());
  EXPECT_EQ(console.text(),
            "\u2192 Setting machine hostname\u2026 failed (T)\n"
            "Assigned machine name \"Lab-01\" is not a valid hostname; leaving the hostname unchanged.\n" +
                doneLines(stepLabels));
  // The unchanged content shows that the name is checked before anything is written, so a refused
  // name leaves no half-applied change.
  EXPECT_EQ(fs.files["/etc/hosts"].content, "127.0.0.1 localhost\n127.0.1.1 ubuntu\n");
  EXPECT_FALSE(fs.files.contains("/etc/hostname"));
  EXPECT_FALSE(fs.called("SetHostname"));
}

// Unlike a name that is refused, a valid name that the system fails to apply ends the stage,
// before the package lists are refreshed.
TEST_F(SetupStage, HostNameWriteFailureEndsTheStage) {
  fs.failOn("SetHostname", "hostnamectl boom");
  Error err = stage.Run();
  // same() compares with the very error the fake produced, so wrapping it in another message would
  // fail here.
  EXPECT_TRUE(err.same(fs.failures["SetHostname"]));
  EXPECT_EQ(console.text(), "\u2192 Setting machine hostname\u2026 failed (T)\n");
  EXPECT_FALSE(fs.called("AptUpdate"));
}

TEST_F(SetupStage, FailedRefreshStopsBeforeSudoAccountsAndPackages) {
  fs.failOn("AptUpdate", "apt-get boom");
  Error err = stage.Run();
  EXPECT_TRUE(err.same(fs.failures["AptUpdate"]));
  EXPECT_EQ(console.text(), doneLines({"Setting machine hostname"}) + "\u2192 " + stepLabels[0] +
                                "\u2026 failed (T)\n");
  // Nothing at all may follow the failed refresh; the checks below name the first calls of later
  // steps, to make a failure easier to read.
  EXPECT_EQ(fs.calls.back(), "AptUpdate");
  EXPECT_FALSE(fs.called("ValidateSudoers"));
  EXPECT_FALSE(fs.called("UserExists"));
  EXPECT_FALSE(fs.called("PackageInstalled"));
}

// The note of an enrolment cut short goes once the host name is settled, and stays when
// setting it failed, for the next run to try again.
TEST_F(SetupStage, TheNoteOfAnUnfinishedEnrolmentGoesOnceTheHostNameIsSettled) {
  const std::string note = "/home/korvane/.kdr-machine-credentials.unfinished";
  // A name applied, a name refused and no name all count as settled, because another run would
  // come to the same result. Only a system failure, tried after the loop, keeps the note.
  for (const char* name : {"lab-01", "Lab-01", ""}) {
    // Written again on each pass, since the run before has removed it.
    fs.addFile(note, std::string(name) + "\n", 0600);
    stage.MachineName = name;
    stage.Unfinished = note;
    ASSERT_FALSE(stage.Run()) << name;
    EXPECT_FALSE(fs.files.contains(note)) << name;
  }
  fs.addFile(note, "lab-01\n", 0600);
  stage.MachineName = "lab-01";
  // The runs in the loop did remove the note; without clearing, their RemoveFile calls would break
  // the last check.
  fs.calls.clear();
  fs.failOn("SetHostname", "hostnamectl boom");
  EXPECT_TRUE(stage.Run());
  EXPECT_TRUE(fs.files.contains(note));
  EXPECT_FALSE(fs.called("RemoveFile"));
}

// Not part of stepLabels, because the line appears only when dpkg was interrupted.
const std::string completeLabel = "Completing an interrupted package installation (dpkg --configure -a)";

TEST_F(SetupStage, InterruptedDpkgIsCompletedBeforeAnyOtherPackageOperation) {
  fs.dpkgInterrupted = true;
  ASSERT_FALSE(stage.Run());
  std::vector<std::string> labels = labelsWith("Setting machine hostname");
  // Position 1 lies between the host name line (0) and the package-list refresh, the first step
  // that needs apt to work.
  labels.insert(labels.begin() + 1, completeLabel);
  EXPECT_EQ(console.text(), doneLines(labels));
  auto completed = std::find(fs.calls.begin(), fs.calls.end(), "DpkgConfigurePending");
  EXPECT_LT(completed, std::find(fs.calls.begin(), fs.calls.end(), "AptUpdate"));
  // The completed work clears the fake's flag, which is what keeps the second run below from
  // repeating the step.
  EXPECT_FALSE(fs.dpkgInterrupted);

  // Completed once, it is not run again.
  fs.calls.clear();
  console.out.str("");
  ASSERT_FALSE(stage.Run());
  EXPECT_EQ(console.text(), doneLines(labelsWith("Setting machine hostname")));
  EXPECT_FALSE(fs.called("DpkgConfigurePending"));
}

TEST_F(SetupStage, FailedCompletionEndsTheStageWithDpkgsError) {
  fs.dpkgInterrupted = true;
  fs.failOn("DpkgConfigurePending",
            "dpkg --force-confdef --force-confold --configure -a: exit status 1: dpkg: error processing package x");
  Error err = stage.Run();
  EXPECT_TRUE(err.same(fs.failures["DpkgConfigurePending"]));
  EXPECT_EQ(console.text(), doneLines({"Setting machine hostname"}) + "\u2192 " + completeLabel + "\u2026 failed (T)\n");
  EXPECT_FALSE(fs.called("AptUpdate"));

  // Not knowing whether dpkg was interrupted ends it too, before any package operation.
  sys::FakeSystem unreadable;
  unreadable.addUser("korvane", 1000);
  // Here the question whether dpkg was interrupted fails, not the repair; treating that as "not
  // interrupted" would let apt run on an unknown state.
  unreadable.failOn("DpkgInterrupted", "reading dpkg's journal: open /var/lib/dpkg/updates: permission denied");
  TestConsole c;
  SystemSetup s{.Sys = unreadable, .UI = c.ui};
  EXPECT_EQ(s.Run().message(), "reading dpkg's journal: open /var/lib/dpkg/updates: permission denied");
  EXPECT_FALSE(unreadable.called("AptUpdate"));
}

// Every row is fatal: the failing row's line is the last one and its error is returned.
TEST_F(SetupStage, EachFailingRowEndsTheStageThere) {
  // Each row pairs an index into stepLabels with a call that the step makes. The key is specific
  // enough not to hit an earlier step: "PackageInstalled" alone would already fail at row 2, so
  // row 8 names firefox. Row 0, the refresh, is covered by
  // FailedRefreshStopsBeforeSudoAccountsAndPackages.
  const std::pair<std::size_t, const char*> rows[] = {
      {1, "ValidateSudoers"},
      {2, "PackageInstalled gnome-initial-setup"},
      {3, "Mkdir /etc/update-manager 0755 root"},
      {4, "UserExists customer"},
      {5, "WriteFile /etc/ssh/sshd_config.d/10-kdr.conf 0644 root"},
      {6, "Mkdir /etc/gdm3 0755 root"},
      {7, "WriteFile /etc/gdm3/greeter.dconf-defaults 0644 root"},
      {8, "PackageInstalled firefox"},
      {9, "WriteFile /etc/firefox/policies/policies.json 0644 "},
      {10, "WriteFile /home/customer/kdr-app-waiting.html 0644 customer"},
      {11, "WriteFile /home/customer/.config/autostart/kdr-kiosk.desktop 0644 customer"},
      {12, "WriteFile /home/customer/.config/autostart/kdr-no-screen-lock.desktop 0644 customer"},
      {13, "WriteFile /home/customer/.config/autostart/update-notifier.desktop 0644 customer"},
      {14, "WriteFile /home/customer/.config/autostart/kdr-kiosk-lockdown.desktop 0644 customer"},
      {15, "EnableService telegraf"},
      {16, "SetCapabilities"},
      {17, "AddUserToGroup"},
      {18, "WriteFileOwnerGroup"},
  };
  for (const auto& [row, failOn] : rows) {
    // A new machine for each row, so that nothing configured by an earlier run can spare a step
    // the call that should fail.
    sys::FakeSystem machine;
    machine.addUser("korvane", 1000);
    machine.groups.insert("telegraf");
    machine.failOn(failOn, "boom");
    TestConsole c;
    SystemSetup s{.Sys = machine, .UI = c.ui, .Version = "0.12.0"};

    Error err = s.Run();
    EXPECT_THAT(err.message(), HasSubstr("boom")) << failOn;
    // The labels before the failing row, which must all read done. For row 2 these are the refresh
    // and the sudo step, followed by the failed line of the GNOME welcome.
    std::vector<std::string> before(stepLabels.begin(), stepLabels.begin() + static_cast<long>(row));
    EXPECT_EQ(c.text(), "No machine name assigned yet; leaving the hostname unchanged.\n" +
                            doneLines(before) + "\u2192 " + stepLabels[row] + "\u2026 failed (T)\n")
        << failOn;
  }
}

// Takes away what the package would have brought: the group is first needed at disk access, so the
// stage gets that far, and the credentials step after it never writes its file.
TEST_F(SetupStage, NoTelegrafGroupStopsAtDiskAccess) {
  fs.groups.erase("telegraf");
  Error err = stage.Run();
  EXPECT_THAT(err.message(), HasSubstr("no Telegraf group found"));
  EXPECT_THAT(console.text(), HasSubstr("Granting Telegraf disk device access\u2026 failed (T)\n"));
  EXPECT_FALSE(fs.files.contains("/etc/default/telegraf"));
}

// The pipeline builds the stage from the installer and the enrolment result.
TEST_F(SetupStage, PipelineBuildsTheStageFromInstallerAndEnrolment) {
  NoEnrolment backend;
  Installer inst{.Sys = fs, .UI = console.ui, .EnrollClient = backend, .Version = "9.8.7"};
  Result res;
  res.MachineName = "bench-07";
  res.Credential = credential::Credential{.MachineRecordID = "rec-42"};
  ::setenv("KDR_KIOSK_PASSWORD", "from-environment", 1);
  Context ctx;
  // The variable is unset right after the call and before the ASSERT, which leaves the test on
  // failure and would otherwise let the value reach later tests.
  Error err = runSetupStage(inst, res, ctx);
  ::unsetenv("KDR_KIOSK_PASSWORD");
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(fs.hostname, "bench-07");
  EXPECT_EQ(fs.users["customer"].password, "from-environment");
  EXPECT_THAT(fs.files["/etc/default/telegraf"].content, HasSubstr("# Created by kdr-install/v9.8.7\n"));
  EXPECT_THAT(fs.files["/etc/default/telegraf"].content, HasSubstr("MACHINE_UUID=\"rec-42\"\n"));
}

// Both outcomes go through step(): the caller gets the routine's own error, not a wrapped one, and
// an empty Error counts as success.
TEST(Step, ReturnsTheRoutinesErrorUnchanged) {
  sys::FakeSystem fs;
  TestConsole c;
  SystemSetup s{.Sys = fs, .UI = c.ui};
  Error boom = Error::New("boom");
  EXPECT_TRUE(s.step("Doing it", [&] { return boom; }).same(boom));
  EXPECT_FALSE(s.step("Doing more", [] { return Error(); }));
  EXPECT_EQ(c.text(), "\u2192 Doing it\u2026 failed (T)\n\u2192 Doing more\u2026 done (T)\n");
}

// Works on a bare machine with neither account, and prints rows 4, 5, 6, 10 and 11 of the full
// stage: the labels are shared, while the steps between them, such as Firefox, are left out.
TEST(ConfigureKioskAccount, RunsItsFiveSteps) {
  sys::FakeSystem fs;
  TestConsole c;
  SystemSetup s{.Sys = fs, .UI = c.ui};
  ASSERT_FALSE(s.configureKioskAccount());
  EXPECT_EQ(c.text(), doneLines({stepLabels[4], stepLabels[5], stepLabels[6], stepLabels[10],
                                 stepLabels[11]}));
  EXPECT_EQ(fs.users["customer"].password, "brisk-harbour");
  EXPECT_TRUE(fs.files.contains("/home/customer/.config/autostart/kdr-kiosk.desktop"));
}

TEST(ConfigureKioskAccount, FailedAutoLoginWritesNeitherPageNorAutostart) {
  sys::FakeSystem fs;
  // Auto-login is the third of the five steps, so the two before it still report done and the page
  // and the startup item are never reached.
  fs.failOn("WriteFile /etc/gdm3/custom.conf 0644 root", "boom");
  TestConsole c;
  SystemSetup s{.Sys = fs, .UI = c.ui};
  EXPECT_EQ(s.configureKioskAccount().message(), "boom");
  EXPECT_EQ(c.text(), doneLines({stepLabels[4], stepLabels[5]}) + "\u2192 " + stepLabels[6] +
                          "\u2026 failed (T)\n");
  EXPECT_FALSE(fs.files.contains("/home/customer/kdr-app-waiting.html"));
  EXPECT_FALSE(fs.files.contains("/home/customer/.config/autostart/kdr-kiosk.desktop"));
}

TEST(KioskPasswordSetting, TakesTheValueOutOfTheEnvironment) {
  ::setenv("KDR_KIOSK_PASSWORD", "from-env", 1);
  EXPECT_EQ(kioskPasswordSetting(), "from-env");
  EXPECT_EQ(::getenv("KDR_KIOSK_PASSWORD"), nullptr);
  // The variable is gone by now, so this second value can only come from the copy kept by the
  // first call.
  EXPECT_EQ(kioskPasswordSetting(), "from-env");

  // A command started afterwards does not see it.
  sys::ProcessResult env = sys::runProcess("/usr/bin/env", {});
  // Needed for the two checks below: a command that failed to start would give no output, and they
  // would pass without proving anything.
  ASSERT_FALSE(env.err) << env.err.message();
  EXPECT_THAT(env.output, Not(HasSubstr("KDR_KIOSK_PASSWORD")));
  EXPECT_THAT(env.output, Not(HasSubstr("from-env")));

  ::setenv("KDR_KIOSK_PASSWORD", "", 1);
  // The kept copy is still "from-env" at this point; a variable set again replaces it even when
  // empty, so an earlier password does not linger.
  EXPECT_EQ(kioskPasswordSetting(), "");  // set but empty: the default
}

}  // namespace
}  // namespace kdr::orchestrator
