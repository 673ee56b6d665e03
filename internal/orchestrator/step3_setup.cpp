/*
 * Sets up the machine as a kiosk through a fixed sequence of steps: host name, package lists,
 * sudo, the kiosk account and its desktop, then Telegraf and disk diagnostics. Run goes through
 * them in order and stops at the first error. Nearly all go through step, which wraps the work in
 * a progress line; the host name has its own handling because one of its errors is tolerated.
 * configureKioskAccount repeats just the kiosk-account part through the same step methods.
 */
#include "internal/orchestrator/step3_setup.h"

#include <cstdlib>

#include "common/base/text.h"
#include "common/system/ssh.h"
#include "common/system/sudoers.h"
#include "common/system/users.h"
#include "internal/orchestrator/run.h"
#include "internal/orchestrator/stages.h"
#include "internal/system/autologin.h"
#include "internal/system/autostart.h"
#include "internal/system/firefox.h"
#include "internal/system/firefoxpolicy.h"
#include "internal/system/hostname.h"
#include "internal/system/releaseupgrade.h"
#include "internal/system/screenlock.h"
#include "internal/system/smartmontools.h"
#include "internal/system/telegraf.h"
#include "internal/system/updatenotifier.h"
#include "internal/system/waitingpage.h"
#include "internal/system/welcome.h"

namespace kdr::orchestrator {

namespace {
const std::string managementUser = "korvane";
// The progress labels spell this name out themselves, so a change here has to be made in them too.
const std::string kioskUser = "customer";
}  // namespace

// The static keeps the value after the variable is gone, so a second call still returns it. With
// the variable unset from the start, the result is empty.
std::string kioskPasswordSetting() {
  static std::string taken;
  const std::string name(kioskPasswordVariable);
  if (const char* value = std::getenv(name.c_str())) {
    // Copied before the variable is removed, because the pointer from getenv may not stay valid
    // afterwards.
    taken = value;
    ::unsetenv(name.c_str());
  }
  return taken;
}

// The context goes unused: the steps take none, so cancelling it does not interrupt this stage.
Error runSetupStage(const Installer& inst, const Result& res, Context&) {
  SystemSetup stage{
      .Sys = inst.Sys,
      .UI = inst.UI,
      .Version = inst.Version,
      .Credential = *res.Credential,  // the pipeline's gate guarantees one
      .MachineName = res.MachineName,
      .KioskPassword = kioskPasswordSetting(),
  };
  return stage.Run();
}

// Closes the progress line as done or failed before returning, and hands back the error of fn
// untouched, so callers can still test for a particular kind.
Error SystemSetup::step(const std::string& msg, const std::function<Error()>& fn) {
  ui::Step st = UI.Step(msg);
  if (Error e = fn()) {
    st.Fail();
    return e;
  }
  st.Done();
  return {};
}

Error SystemSetup::Run() {
  using namespace machine;
  // Order matters: package lists before any package change, the kiosk account before
  // anything in its home, the Telegraf package before its group is looked up.
  if (Error e = ensureHostname()) return e;
  // Has to come before the Firefox, Telegraf and SMART steps, which install packages from these
  // lists.
  if (Error e = step("Refreshing package lists (apt-get update) — this can take a minute on a fresh machine",
                     [&] { return Sys.AptUpdate(); })) {
    return e;
  }
  if (Error e = step("Configuring passwordless sudo for 'korvane'",
                     [&] { return sys::EnsurePasswordlessSudo(Sys, managementUser); })) {
    return e;
  }
  if (Error e = step("Removing the GNOME first-login welcome",
                     [&] { return EnsureWelcomeScreenRemoved(Sys); })) {
    return e;
  }
  if (Error e = step("Disabling Ubuntu release-upgrade prompt",
                     [&] { return EnsureNoReleaseUpgradePrompt(Sys); })) {
    return e;
  }
  // Creates the account that the later steps are given by name. The waiting page, startup item,
  // screen lock and notifier settings all belong to it.
  if (Error e = stepEnsureCustomer()) return e;
  if (Error e = stepDenyCustomerSSH()) return e;
  if (Error e = stepConfigureAutoLogin()) return e;
  if (Error e = step("Ensuring Firefox is installed", [&] { return EnsureFirefox(Sys); })) return e;
  if (Error e = step("Suppressing Firefox startup/messaging tabs",
                     [&] { return EnsureFirefoxKioskPolicy(Sys); })) {
    return e;
  }
  if (Error e = stepWriteWaitingPage()) return e;
  if (Error e = stepConfigureKioskAutostart()) return e;
  if (Error e = step("Disabling screen lock for 'customer'",
                     [&] { return EnsureNoScreenLock(Sys, kioskUser); })) {
    return e;
  }
  if (Error e = step("Disabling update-notifier popup for 'customer'",
                     [&] { return EnsureNoUpdateNotifierPopup(Sys, kioskUser); })) {
    return e;
  }
  if (Error e = step("Installing Telegraf", [&] { return EnsureTelegraf(Sys); })) return e;
  if (Error e = step("Installing SMART/NVMe diagnostics", [&] { return EnsureSmartMonitoring(Sys); })) {
    return e;
  }
  // Comes after both installations, because the access is granted through a group that the
  // Telegraf package brings.
  if (Error e = step("Granting Telegraf disk device access",
                     [&] { return EnsureTelegrafDiskAccess(Sys); })) {
    return e;
  }
  // The last step, so its result is the result of the whole stage.
  return step("Writing Telegraf credentials", [&] { return WriteTelegrafEnv(Sys, Version, Credential); });
}

// Three outcomes count as success: no name assigned, name applied, and name rejected as invalid.
// Any other error ends the stage before the package lists are refreshed.
Error SystemSetup::ensureHostname() {
  if (MachineName.empty()) {
    UI.Info("No machine name assigned yet; leaving the hostname unchanged.");
    return {};
  }
  // Opened only after the check for an empty name, so a machine without a name shows the note and
  // no progress line.
  ui::Step st = UI.Step("Setting machine hostname");
  Error e = machine::EnsureHostname(Sys, MachineName);
  if (!e) {
    st.Done();
    return {};
  }
  st.Fail();
  // A bad name from the server must not block the installation. The line is shown as failed and
  // the rejected name is quoted, but the stage goes on with the old host name.
  if (is(e, machine::ErrInvalidHostname)) {
    UI.Info("Assigned machine name {} is not a valid hostname; leaving the hostname unchanged.",
            quote(MachineName));
    return {};
  }
  return e;
}

Error SystemSetup::ensureCustomer() {
  sys::UserOptions opts{.Home = "", .Shell = "", .System = false, .CreateHome = true};
  if (Error e = sys::EnsureUser(Sys, kioskUser, opts)) return e;
  // Set on every run, also for an account that already existed, so a password changed by hand is
  // replaced. An empty setting selects the default.
  return Sys.SetPassword(kioskUser,
                         KioskPassword.empty() ? std::string(defaultKioskPassword) : KioskPassword);
}

// Runs the account steps without refreshing package lists or installing anything. The account
// comes first because the other four steps act on it.
Error SystemSetup::configureKioskAccount() {
  if (Error e = stepEnsureCustomer()) return e;
  if (Error e = stepDenyCustomerSSH()) return e;
  if (Error e = stepConfigureAutoLogin()) return e;
  if (Error e = stepWriteWaitingPage()) return e;
  return stepConfigureKioskAutostart();
}

Error SystemSetup::stepEnsureCustomer() {
  return step("Ensuring kiosk user 'customer'", [&] { return ensureCustomer(); });
}

Error SystemSetup::stepDenyCustomerSSH() {
  return step("Denying SSH access for 'customer'", [&] { return sys::DenySSHUser(Sys, kioskUser); });
}

Error SystemSetup::stepConfigureAutoLogin() {
  return step("Configuring kiosk auto-login", [&] { return machine::EnsureAutoLogin(Sys, kioskUser); });
}

Error SystemSetup::stepWriteWaitingPage() {
  return step("Writing kiosk waiting page",
              [&] { return machine::EnsureKioskWaitingPage(Sys, kioskUser); });
}

Error SystemSetup::stepConfigureKioskAutostart() {
  return step("Configuring kiosk startup item for 'customer'",
              [&] { return machine::EnsureKioskAutostart(Sys, kioskUser); });
}

}  // namespace kdr::orchestrator
