#include "internal/orchestrator/manualsteps.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "tests/support/test_console.h"

namespace kdr::orchestrator {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Makes a preflight that lets the run go on and counts how often it was asked. The counter is
// captured by reference, so it has to outlive the returned function; an empty Error means success.
Preflight passing(int& runs) {
  return [&runs](ui::UI&) {
    ++runs;
    return Error();
  };
}

TEST(ManualSteps, ListingIsSixTabSeparatedLinesInOrder) {
  std::ostringstream out;
  printManualSteps(out);
  EXPECT_EQ(out.str(),
            "disable-welcome-screen\tRemoves the GNOME first-login welcome\n"
            "disable-upgrade-prompt\tDisables the Ubuntu release-upgrade prompt\n"
            "disable-screen-lock\tDisables screen lock and screensaver/blanking for 'customer'\n"
            "disable-update-notifier\tMasks the update-notifier popup for 'customer'\n"
            "disable-firefox-startup-tabs\tWrites the machine-wide Firefox kiosk policy suppressing "
            "startup/messaging tabs\n"
            "configure-kiosk-account\tCreates/repairs the 'customer' kiosk account, SSH denial, "
            "auto-login, waiting page, and kiosk autostart\n");
}

TEST(ManualSteps, IsRunStepList) {
  using Args = std::vector<std::string>;
  // The list is asked for by exactly two words in this order. A third word, swapped words or a
  // single dash gives false, and so does an empty argument list.
  const std::pair<Args, bool> cases[] = {
      {{"run-step", "--list"}, true},
      {{"run-step", "--list", "--pause-on-exit"}, false},
      {{"--pause-on-exit", "run-step", "--list"}, false},
      {{"--list", "run-step"}, false},
      {{"run-step"}, false},
      {{"run-step", "-list"}, false},
      {{}, false},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(isRunStepList(args), want) << ::testing::PrintToString(args);
  }
}

TEST(ManualSteps, LookupIsExactAndCaseSensitive) {
  for (const auto& st : ManualSteps) {
    auto found = ManualStepByName(st.Name);
    ASSERT_TRUE(found) << st.Name;
    EXPECT_EQ(found->Description, st.Description);
  }
  // A change of case, a prefix and the empty string each find nothing, so a mistyped name can't
  // start a similar step.
  EXPECT_FALSE(ManualStepByName("Disable-Screen-Lock"));
  EXPECT_FALSE(ManualStepByName("disable-screen"));
  EXPECT_FALSE(ManualStepByName(""));
}

TEST(RunManualStep, BadNamesFailBeforePreflightAndMachine) {
  struct Case {
    std::vector<std::string> rest;
    std::string message;
  };
  // No name at all gets its own message; other words are quoted back as unknown. The option --list
  // has no special meaning once it arrives as a step name.
  const Case cases[] = {
      {{}, "run-step: missing step name (see run-step --list)"},
      {{"Disable-Screen-Lock"}, "unknown step \"Disable-Screen-Lock\" (see run-step --list)"},
      {{"--list"}, "unknown step \"--list\" (see run-step --list)"},
  };
  for (const auto& c : cases) {
    sys::FakeSystem fs;
    TestConsole console;
    int preflights = 0;
    EXPECT_EQ(runManualStep(fs, console.ui, c.rest, passing(preflights)).message(), c.message);
    // Zero preflights and no recorded calls show that the name is settled first, so a typo is
    // reported even on a machine the preflight would turn down.
    EXPECT_EQ(preflights, 0);
    EXPECT_THAT(fs.calls, IsEmpty());
    EXPECT_EQ(console.text(), "");
  }
}

TEST(RunManualStep, PreflightFailureIsReturnedBeforeTheStep) {
  sys::FakeSystem fs;
  TestConsole console;
  Error unsupported = Error::New("unsupported OS \"debian\": kdr-install requires Ubuntu 22.04 or newer");
  Error err = runManualStep(fs, console.ui, {"disable-upgrade-prompt"},
                            [&](ui::UI&) { return unsupported; });
  EXPECT_TRUE(err.same(unsupported));
  EXPECT_THAT(fs.calls, IsEmpty());
}

TEST(RunManualStep, EachStepPrintsItsLines) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    const char* writes;  // a file the step leaves behind
  };
  // The welcome step removes something rather than writing a file, so its last field is null and
  // the file check is skipped. configure-kiosk-account prints five lines, one for each part of its
  // work, expected in this order.
  const Case cases[] = {
      {"disable-welcome-screen", {"Removing the GNOME first-login welcome"}, nullptr},
      {"disable-upgrade-prompt", {"Disabling Ubuntu release-upgrade prompt"},
       "/etc/update-manager/release-upgrades"},
      {"disable-screen-lock", {"Disabling screen lock for 'customer'"},
       "/home/customer/.config/autostart/kdr-no-screen-lock.desktop"},
      {"disable-update-notifier", {"Disabling update-notifier popup for 'customer'"},
       "/home/customer/.config/autostart/update-notifier.desktop"},
      {"disable-firefox-startup-tabs", {"Suppressing Firefox startup/messaging tabs"},
       "/etc/firefox/policies/policies.json"},
      {"configure-kiosk-account",
       {"Ensuring kiosk user 'customer'", "Denying SSH access for 'customer'",
        "Configuring kiosk auto-login", "Writing kiosk waiting page",
        "Configuring kiosk startup item for 'customer'"},
       "/home/customer/.config/autostart/kdr-kiosk.desktop"},
  };
  for (const auto& c : cases) {
    sys::FakeSystem fs;
    TestConsole console;
    int preflights = 0;
    // Extra words after the name are ignored.
    ASSERT_FALSE(runManualStep(fs, console.ui, {c.name, "extra", "words"}, passing(preflights)))
        << c.name;
    EXPECT_EQ(preflights, 1);
    EXPECT_EQ(console.text(), doneLines(c.labels)) << c.name;
    if (c.writes) {
      EXPECT_TRUE(fs.files.contains(c.writes)) << c.name;
    }
  }
}

TEST(RunManualStep, KioskStepsCreateTheAccountFirstWithoutAStepLine) {
  for (const char* name : {"disable-screen-lock", "disable-update-notifier"}) {
    sys::FakeSystem fs;
    TestConsole console;
    int preflights = 0;
    ASSERT_FALSE(runManualStep(fs, console.ui, {name}, passing(preflights)));
    // Both steps write under the customer's home, so the account comes before anything else. On a
    // fresh fake the user is missing, which makes CreateUser the second call.
    ASSERT_GE(fs.calls.size(), 2u);
    EXPECT_EQ(fs.calls[0], "UserExists customer") << name;
    EXPECT_TRUE(fs.calls[1].starts_with("CreateUser customer ")) << name;
    EXPECT_TRUE(fs.users.contains("customer")) << name;

    sys::FakeSystem broken;
    broken.failOn("CreateUser", "useradd boom");
    TestConsole quiet;
    EXPECT_EQ(runManualStep(broken, quiet.ui, {name}, passing(preflights)).message(), "useradd boom");
    // The account is created before the step's line is printed, so a failure there leaves the
    // console empty instead of showing a failed step, and no directory has been made yet.
    EXPECT_EQ(quiet.text(), "") << name;
    EXPECT_FALSE(broken.called("Mkdir")) << name;
  }
}

TEST(RunManualStep, FirefoxStepInstallsFirefoxFirstWithoutAStepLine) {
  sys::FakeSystem fs;
  TestConsole console;
  int preflights = 0;
  ASSERT_FALSE(runManualStep(fs, console.ui, {"disable-firefox-startup-tabs"}, passing(preflights)));
  EXPECT_THAT(std::vector<std::string>(fs.calls.begin(), fs.calls.begin() + 6),
              ::testing::ElementsAre("PackageInstalled firefox", "DpkgInterrupted", "PackageInstalled snapd",
                                     "PackageInstalled firefox", "AptUpdate", "AptInstall firefox"));
  EXPECT_EQ(console.text(), doneLines({"Suppressing Firefox startup/messaging tabs"}));

  sys::FakeSystem broken;
  broken.failOn("AptInstall", "apt-get boom");
  TestConsole quiet;
  EXPECT_EQ(runManualStep(broken, quiet.ui, {"disable-firefox-startup-tabs"}, passing(preflights)).message(),
            "apt-get boom");
  EXPECT_EQ(quiet.text(), "");
}

// The steps that install or remove packages first complete what an interrupted dpkg left,
// which apt would refuse to work with. Only where a package is to change: looking at dpkg
// waits for another package manager, and a step with nothing to install has nothing to wait
// for. The others leave dpkg alone.
TEST(RunManualStep, PackageStepsCompleteAnInterruptedDpkgFirst) {
  const std::string complete = "Completing an interrupted package installation (dpkg --configure -a)";
  struct Case {
    const char* name;
    const char* label;
    const char* installed;  // a package the machine has, or null
    bool completes;
  };
  // The installed package works in opposite ways: gnome-initial-setup present means a package to
  // remove, whereas firefox present means nothing to install. So the first row completes dpkg and
  // the fourth does not.
  for (const Case& c : {
           Case{"disable-welcome-screen", "Removing the GNOME first-login welcome", "gnome-initial-setup", true},
           Case{"disable-welcome-screen", "Removing the GNOME first-login welcome", nullptr, false},
           Case{"disable-firefox-startup-tabs", "Suppressing Firefox startup/messaging tabs", nullptr, true},
           Case{"disable-firefox-startup-tabs", "Suppressing Firefox startup/messaging tabs", "firefox", false},
           Case{"disable-upgrade-prompt", "Disabling Ubuntu release-upgrade prompt", nullptr, false},
           Case{"configure-kiosk-account", "Ensuring kiosk user 'customer'", nullptr, false},
       }) {
    SCOPED_TRACE(std::string(c.name) + (c.installed ? " with " + std::string(c.installed) : ""));
    sys::FakeSystem fs;
    fs.dpkgInterrupted = true;
    if (c.installed) fs.packages.insert(c.installed);
    TestConsole console;
    int preflights = 0;
    ASSERT_FALSE(runManualStep(fs, console.ui, {c.name}, passing(preflights)));
    // dpkgInterrupted is set in each row, so a false here proves that the step did not look, not
    // that there was nothing to complete.
    EXPECT_EQ(fs.called("DpkgInterrupted"), c.completes);
    EXPECT_EQ(fs.called("DpkgConfigurePending"), c.completes);
    if (c.completes) {
      EXPECT_EQ(console.text(), doneLines({complete, c.label}));
    } else {
      // The kiosk account step prints more lines than the one label in its row, so these rows
      // check just that the dpkg line is absent.
      EXPECT_THAT(console.text(), ::testing::Not(::testing::HasSubstr(complete)));
    }
  }
}

TEST(RunManualStep, FailingRoutineMarksItsStepFailed) {
  sys::FakeSystem fs;
  // The failure is keyed on this one directory call, which the step makes after its line has been
  // opened. The line therefore ends as failed, unlike the groundwork failures above, which print
  // nothing.
  fs.failOn("Mkdir /etc/update-manager 0755 root", "mkdir boom");
  TestConsole console;
  int preflights = 0;
  EXPECT_EQ(runManualStep(fs, console.ui, {"disable-upgrade-prompt"}, passing(preflights)).message(),
            "mkdir boom");
  EXPECT_EQ(console.text(), "\u2192 Disabling Ubuntu release-upgrade prompt\u2026 failed (T)\n");
}

}  // namespace
}  // namespace kdr::orchestrator
