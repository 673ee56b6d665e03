/*
 * Implements the `run-step` subcommand around one table, which drives both the listing and the
 * lookup by name. A request passes from the argument list to a table entry, then through the
 * caller's preflight, and only then to the entry's function, which changes the machine. The
 * entries borrow their progress lines, dpkg recovery and kiosk setup from a SystemSetup built for
 * the single run. An empty Error means success throughout, and the first failure ends the step.
 */
#include "internal/orchestrator/manualsteps.h"

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/users.h"
#include "internal/orchestrator/system_setup.h"
#include "internal/machine/firefox.h"
#include "internal/machine/firefoxpolicy.h"
#include "internal/machine/releaseupgrade.h"
#include "internal/machine/screenlock.h"
#include "internal/machine/updatenotifier.h"
#include "internal/machine/welcome.h"

namespace kdr::orchestrator {

namespace {

// A setup record with only the console and the machine: the manual steps read no
// credential, version or machine name.
SystemSetup setupFor(sys::System& s, ui::UI& u) {
  return SystemSetup{.Sys = s, .UI = u, .KioskPassword = kioskPasswordSetting()};
}

// The autostart steps write below this account's home, so it must exist before they run, even
// where the full kiosk setup never did. Only a home directory is requested here.
Error ensureKioskUser(sys::System& s) {
  return sys::EnsureUser(s, "customer", sys::UserOptions{.CreateHome = true});
}

// Completes an interrupted dpkg where the step is about to change the package `name`: remove
// it (`removing`) where it is installed, or install it where it is missing. Elsewhere no
// package operation follows, and nothing is to wait for.
Error completeBeforeChanging(SystemSetup& setup, const std::string& name, bool removing) {
  auto installed = setup.Sys.PackageInstalled(name);
  if (!installed) return installed.error();
  // With `removing` true, an installed package gives true == true and dpkg is completed; an absent
  // one gives false == true and an empty Error. With `removing` false the cases swap, so only a
  // missing package leads to completion.
  return *installed == removing ? setup.completeInterruptedInstall() : Error();
}

}  // namespace

// Built by a run-time initialiser, so static initialisers in other source files must not read it.
const std::vector<ManualStep> ManualSteps = {
    {"disable-welcome-screen", "Removes the GNOME first-login welcome",
     [](sys::System& s, ui::UI& u) {
       SystemSetup setup = setupFor(s, u);
       // Must precede the removal: apt refuses to work while dpkg is in an interrupted state.
       if (Error e = completeBeforeChanging(setup, "gnome-initial-setup", true)) return e;
       return setup.step("Removing the GNOME first-login welcome",
                         [&] { return machine::EnsureWelcomeScreenRemoved(s); });
     }},
    {"disable-upgrade-prompt", "Disables the Ubuntu release-upgrade prompt",
     [](sys::System& s, ui::UI& u) {
       return setupFor(s, u).step("Disabling Ubuntu release-upgrade prompt",
                                  [&] { return machine::EnsureNoReleaseUpgradePrompt(s); });
     }},
    {"disable-screen-lock", "Disables screen lock and screensaver/blanking for 'customer'",
     [](sys::System& s, ui::UI& u) {
       if (Error e = ensureKioskUser(s)) return e;
       return setupFor(s, u).step("Disabling screen lock for 'customer'",
                                  [&] { return machine::EnsureNoScreenLock(s, "customer"); });
     }},
    {"disable-update-notifier", "Masks the update-notifier popup for 'customer'",
     [](sys::System& s, ui::UI& u) {
       if (Error e = ensureKioskUser(s)) return e;
       return setupFor(s, u).step("Disabling update-notifier popup for 'customer'",
                                  [&] { return machine::EnsureNoUpdateNotifierPopup(s, "customer"); });
     }},
    {"disable-firefox-startup-tabs",
     "Writes the machine-wide Firefox kiosk policy suppressing startup/messaging tabs",
     [](sys::System& s, ui::UI& u) {
       SystemSetup setup = setupFor(s, u);
       if (Error e = completeBeforeChanging(setup, "firefox", false)) return e;
       // Runs outside `setup.step`, so a failed installation returns before the "Suppressing" line
       // is printed.
       if (Error e = machine::EnsureFirefox(s)) return e;
       return setup.step("Suppressing Firefox startup/messaging tabs",
                         [&] { return machine::EnsureFirefoxKioskPolicy(s); });
     }},
    {"configure-kiosk-account",
     "Creates/repairs the 'customer' kiosk account, SSH denial, auto-login, waiting page, and kiosk "
     "autostart",
     [](sys::System& s, ui::UI& u) { return setupFor(s, u).configureKioskAccount(); }},
};

std::optional<ManualStep> ManualStepByName(const std::string& name) {
  for (const auto& st : ManualSteps) {
    if (st.Name == name) return st;
  }
  return std::nullopt;
}

Error runManualStep(sys::System& sys, ui::UI& u, const std::vector<std::string>& rest,
                    const Preflight& preflight) {
  if (rest.empty()) return Error::New("run-step: missing step name (see run-step --list)");
  const std::string& name = rest.front();
  auto st = ManualStepByName(name);
  if (!st) return errorf("unknown step {} (see run-step --list)", quote(name));
  // Comes after the name lookup, so a mistyped step is reported without running the checks, and
  // before Run, so a failed check leaves the step unstarted.
  if (Error e = preflight(u)) return e;
  return st->Run(sys, u);
}

bool isRunStepList(const std::vector<std::string>& args) {
  return args.size() == 2 && args[0] == "run-step" && args[1] == "--list";
}

void printManualSteps(std::ostream& w) {
  // The tab and newline are the only separators, so names and descriptions must contain neither.
  for (const auto& st : ManualSteps) w << fmt::format("{}\t{}\n", st.Name, st.Description);
}

}  // namespace kdr::orchestrator
