#include "internal/orchestrator/system_setup.h"

#include <cstdlib>

#include "common/base/text.h"
#include "common/system/sessions.h"
#include "common/system/ssh.h"
#include "common/system/sudoers.h"
#include "common/system/users.h"
#include "internal/orchestrator/run.h"
#include "internal/orchestrator/stages.h"
#include "internal/machine/autologin.h"
#include "internal/machine/autostart.h"
#include "internal/machine/firefox.h"
#include "internal/machine/firefoxpolicy.h"
#include "internal/machine/hostname.h"
#include "internal/machine/kioskbrowser.h"
#include "internal/machine/loginscreen.h"
#include "internal/machine/releaseupgrade.h"
#include "internal/machine/screenlock.h"
#include "internal/machine/smartmontools.h"
#include "internal/machine/telegraf.h"
#include "internal/machine/updatenotifier.h"
#include "internal/machine/waitingpage.h"
#include "internal/machine/welcome.h"

namespace kdr::orchestrator {

namespace {
const std::string managementUser = "korvane";
// Also written out in the labels and in some messages below, so a new name has to be changed there
// as well.
const std::string kioskUser = "customer";

// The kiosk-account steps, shared by the step list and configureKioskAccount.
const char* const labelEnsureCustomer = "Ensuring kiosk user 'customer'";
const char* const labelDenyCustomerSSH = "Denying SSH access for 'customer'";
const char* const labelAutoLogin = "Configuring kiosk auto-login";
const char* const labelWaitingPage = "Writing kiosk waiting page";
const char* const labelKioskAutostart = "Configuring kiosk startup item for 'customer'";
const char* const labelCompleteInstall = "Completing an interrupted package installation (dpkg --configure -a)";
}  // namespace

// Keeps the taken value in a static, so asking again after the variable has been removed gives the
// same password.
std::string kioskPasswordSetting() {
  static std::string taken;
  const std::string name(kioskPasswordVariable);
  if (const char* value = std::getenv(name.c_str())) {
    // The copy must come before unsetenv, which may invalidate the pointer that getenv returned.
    taken = value;
    ::unsetenv(name.c_str());
  }
  return taken;
}

// The setup steps take no context, so it is ignored here. ProcessEnding is not set and keeps its
// own defaults.
Error runSetupStage(const Installer& inst, const Result& res, Context&) {
  SystemSetup stage{
      .Sys = inst.Sys,
      .UI = inst.UI,
      .Version = inst.Version,
      .Credential = *res.Credential,  // the pipeline's gate guarantees one
      .MachineName = res.MachineName,
      .KioskPassword = kioskPasswordSetting(),
      .Unfinished = res.Unfinished,
  };
  return stage.Run();
}

// Returns the error only after the line is closed as failed, so the console shows where the stage
// stopped.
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
  // Order matters: dpkg's interrupted work before any other package operation, package
  // lists before any package change, the kiosk account before anything in its home, the
  // Telegraf package before its group is looked up.
  if (Error e = ensureHostname()) return e;
  // Apt refuses to work while dpkg has unfinished work, so without this the refresh or a later
  // installation could fail on each new run.
  if (Error e = completeInterruptedInstall()) return e;
  if (Error e = step("Refreshing package lists (apt-get update) — this can take a minute on a fresh machine",
                     [&] { return Sys.AptUpdate(); })) {
    return e;
  }
  // The table is built once and lives until the loop ends. A failing row leaves the rows after it
  // untouched.
  for (const SetupStep& s : configurationSteps()) {
    if (Error e = step(s.label, s.run)) return e;
  }
  return {};
}

std::vector<SetupStep> SystemSetup::configurationSteps() {
  using namespace machine;
  return {
      {"Configuring passwordless sudo for 'korvane'", [&] { return sys::EnsurePasswordlessSudo(Sys, managementUser); }},
      {"Removing the GNOME first-login welcome", [&] { return EnsureWelcomeScreenRemoved(Sys); }},
      {"Disabling Ubuntu release-upgrade prompt", [&] { return EnsureNoReleaseUpgradePrompt(Sys); }},
      {labelEnsureCustomer, [&] { return ensureCustomer(); }},
      {labelDenyCustomerSSH, [&] { return sys::DenySSHUser(Sys, kioskUser); }},
      {labelAutoLogin, [&] { return EnsureAutoLogin(Sys, kioskUser); }},
      {"Hiding the account list on the login screen", [&] { return EnsureLoginScreenListsNoAccounts(Sys); }},
      {"Ensuring Firefox is installed", [&] { return EnsureFirefox(Sys); }},
      {"Suppressing Firefox startup/messaging tabs", [&] { return EnsureFirefoxKioskPolicy(Sys); }},
      {labelWaitingPage, [&] { return EnsureKioskWaitingPage(Sys, kioskUser); }},
      {labelKioskAutostart, [&] { return EnsureKioskAutostart(Sys, kioskUser); }},
      {"Disabling screen lock for 'customer'", [&] { return EnsureNoScreenLock(Sys, kioskUser); }},
      {"Disabling update-notifier popup for 'customer'", [&] { return EnsureNoUpdateNotifierPopup(Sys, kioskUser); }},
      {"Disabling notification banners and desktop shortcuts for 'customer'",
       [&] { return EnsureKioskLockdown(Sys, kioskUser); }},
      {"Installing Telegraf", [&] { return EnsureTelegraf(Sys); }},
      {"Installing SMART/NVMe diagnostics", [&] { return EnsureSmartMonitoring(Sys); }},
      {"Granting Telegraf disk device access", [&] { return EnsureTelegrafDiskAccess(Sys); }},
      {"Writing Telegraf credentials", [&] { return WriteTelegrafEnv(Sys, Version, Credential); }, true},
  };
}

Error SystemSetup::ensureHostname() {
  // On an error the note of the unfinished enrolment stays, so a later run can pick it up. An
  // empty or invalid name counts as settled, and the note is removed then too.
  if (Error e = applyMachineName()) return e;
  // The enrolment's work on the machine is done: a later run has nothing to finish.
  return Unfinished.empty() ? Error() : Sys.RemoveFile(Unfinished);
}

Error SystemSetup::applyMachineName() {
  if (MachineName.empty()) {
    UI.Info("No machine name assigned yet; leaving the hostname unchanged.");
    return {};
  }
  ui::Step st = UI.Step("Setting machine hostname");
  Error e = machine::EnsureHostname(Sys, MachineName);
  if (!e) {
    st.Done();
    return {};
  }
  st.Fail();
  // Only an invalid name is forgiven, since repeating the run with the same name could not help.
  // Other failures are returned and stop the stage.
  if (is(e, machine::ErrInvalidHostname)) {
    UI.Info("Assigned machine name {} is not a valid hostname; leaving the hostname unchanged.",
            quote(MachineName));
    return {};
  }
  return e;
}

Error SystemSetup::completeInterruptedInstall() {
  // The result has three cases: the query itself failed, which ends the stage; nothing was
  // interrupted, which returns silently; or there is work to finish, which gets a progress line.
  auto interrupted = Sys.DpkgInterrupted();
  if (!interrupted) return interrupted.error();
  if (!*interrupted) return {};
  return step(labelCompleteInstall, [&] { return Sys.DpkgConfigurePending(); });
}

// The password is set last. If any removal or the final check with sudo fails, the function
// returns first, and the account never gets the well-known password while it may still hold
// rights.
Error SystemSetup::ensureCustomer() {
  sys::UserOptions opts{.Home = "", .Shell = "", .System = false, .CreateHome = true};
  if (Error e = sys::EnsureUser(Sys, kioskUser, opts)) return e;
  // An existing account may be the machine's first one, made an administrator by the OS
  // installer or a cloud image; its password is about to become one printed in the README.
  // Its rights go first, all of them: the groups, sudo (by a rule read after every other, which
  // also closes sudo to the sessions that still hold the groups), those sessions, and sudo's
  // cached credentials. sudo itself must then say that it grants the account nothing.
  if (Error e = keepAnAdministrator()) return e;
  // Returns the groups the account was actually taken out of. For a new account or on a repeated
  // run this is normally empty and no note is printed.
  auto left = sys::LeaveAdminGroups(Sys, kioskUser);
  if (!left) return left.error();
  if (!left->empty()) {
    UI.Note("Removed 'customer' from the {} {}: the kiosk account must not administer this machine.",
            left->size() == 1 ? "group" : "groups", joinWithAnd(*left));
  }
  // The result is kept because ConfirmNoSudo needs it below. Each grant the new rule overrides is
  // reported, so an administrator can see why it no longer works.
  auto denial = sys::DenySudo(Sys, kioskUser);
  if (!denial) return denial.error();
  for (const auto& g : denial->overridden) {
    UI.Note("{}; denied by {}.", sys::describeGrant(g, kioskUser), sys::sudoDenialPath(kioskUser));
  }
  // Leaving a group does not change processes that are already running, which keep the groups they
  // started with. That is why they are dealt with separately here.
  auto sessions = sys::EndAdminProcesses(Sys, kioskUser, ProcessEnding);
  if (!sessions) return sessions.error();
  if (!sessions->ended.empty()) {
    auto groups = sys::adminGroupsHeld(sessions->ended);
    UI.Note("Ended {} {} of 'customer' that still held the {} {}: {}.", sessions->ended.size(),
            sessions->ended.size() == 1 ? "process" : "processes", groups.size() == 1 ? "group" : "groups",
            joinWithAnd(groups), sys::processList(sessions->ended));
  }
  // Processes left running are not an error: setup continues, and the closing messages tell the
  // operator that a restart is needed to end them.
  if (!sessions->kept.empty()) {
    auto groups = sys::adminGroupsHeld(sessions->kept);
    UI.Closing("kdr-install was started from a session of 'customer'{} whose programs still hold the {} {}: {}. "
               "They keep these administrator rights until the session ends, though sudo refuses them already.",
               sessions->keptSession.empty() ? "" : " (" + sessions->keptSession + ")",
               groups.size() == 1 ? "group" : "groups", joinWithAnd(groups), sys::processList(sessions->kept));
    UI.Closing("Restart the machine now: the restart ends that session and starts the kiosk.");
  }
  // Cached credentials go before the check, so that sudo's answer is not taken while an earlier
  // login still counts.
  if (Error e = Sys.DropSudoTimestamps(kioskUser)) return e;
  if (Error e = sys::ConfirmNoSudo(Sys, kioskUser, *denial)) return e;
  return Sys.SetPassword(kioskUser,
                         KioskPassword.empty() ? std::string(defaultKioskPassword) : KioskPassword);
}

// The kiosk account may be the one account that administers the machine (run-step on a machine
// never enrolled): its rights go only where the management account has its own, or nobody could
// administer the machine after the next restart.
Error SystemSetup::keepAnAdministrator() {
  bool administers = false;
  for (std::string_view group : sys::adminGroups) {
    // A failed lookup ends the check with an error instead of counting as "not a member", which
    // could let the last administrator lose its rights.
    auto member = Sys.UserInGroup(kioskUser, std::string(group));
    if (!member) return member.error();
    administers = administers || *member;
  }
  // Sudo is asked only when no group has settled the matter, to catch rights given to the account
  // by a rule of its own.
  if (!administers) {
    auto grants = Sys.SudoGrants(kioskUser);
    if (!grants) return errorf("asking sudo what it grants {}: {}", quote(kioskUser), grants.error());
    administers = !grants->empty();
  }
  if (!administers) return {};
  const std::string fragment = "/etc/sudoers.d/" + managementUser;
  // The file's presence stands for the management account's rights; its content is not read. In a
  // full run the sudo step has already passed by this point.
  auto managed = Sys.FileExists(fragment);
  if (!managed) return managed.error();
  if (*managed) return {};
  return errorf("'{}' administers this machine and '{}' does not ({} is missing): taking the kiosk account's rights "
                "would leave nobody who can; run kdr-install in full first, which makes '{}' an administrator",
                kioskUser, managementUser, fragment, managementUser);
}

// Works without the rest of the table, so the management account may not be set up yet. In that
// case the first step can refuse, and nothing after it runs.
Error SystemSetup::configureKioskAccount() {
  if (Error e = stepEnsureCustomer()) return e;
  if (Error e = stepDenyCustomerSSH()) return e;
  if (Error e = stepConfigureAutoLogin()) return e;
  if (Error e = stepWriteWaitingPage()) return e;
  return stepConfigureKioskAutostart();
}

// Uses the table's label and routine, so the step looks and behaves the same whether run alone or
// in the full list.
Error SystemSetup::stepEnsureCustomer() {
  return step(labelEnsureCustomer, [&] { return ensureCustomer(); });
}

Error SystemSetup::stepDenyCustomerSSH() {
  return step(labelDenyCustomerSSH, [&] { return sys::DenySSHUser(Sys, kioskUser); });
}

Error SystemSetup::stepConfigureAutoLogin() {
  return step(labelAutoLogin, [&] { return machine::EnsureAutoLogin(Sys, kioskUser); });
}

Error SystemSetup::stepWriteWaitingPage() {
  return step(labelWaitingPage, [&] { return machine::EnsureKioskWaitingPage(Sys, kioskUser); });
}

Error SystemSetup::stepConfigureKioskAutostart() {
  return step(labelKioskAutostart, [&] { return machine::EnsureKioskAutostart(Sys, kioskUser); });
}

}  // namespace kdr::orchestrator
