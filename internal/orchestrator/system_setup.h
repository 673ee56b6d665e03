// The system setup stage: host name, package lists, sudo for the management account, the
// kiosk account and desktop, telemetry and disk monitoring, as one ordered list of steps.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/credential/credential.h"
#include "common/system/sessions.h"
#include "common/system/system.h"
#include "internal/ui/ui.h"

namespace kdr::orchestrator {

// The kiosk password when no other is configured.
inline constexpr std::string_view defaultKioskPassword = "brisk-harbour";
// The environment variable that overrides it.
inline constexpr std::string_view kioskPasswordVariable = "KDR_KIOSK_PASSWORD";

// The configured kiosk password: KDR_KIOSK_PASSWORD when set and non-empty, else empty
// (which means the default). The first read takes the variable out of the environment, so
// that no command the installer starts (apt, maintainer scripts, the mesh agent) inherits
// it; later calls return what was taken, or a value set again since.
std::string kioskPasswordSetting();

// One row of the stage's step list: the progress label and the routine it runs.
struct SetupStep {
  std::string label;
  std::function<Error()> run;
  bool usesCredential = false;  // reads the machine credential
};

struct SystemSetup {
  sys::System& Sys;
  ui::UI& UI;
  std::string Version;                   // for the header of the Telegraf environment file
  credential::Credential Credential;     // copy taken when the stage is built
  std::string MachineName;               // empty: leave the host name alone
  std::string KioskPassword;             // empty: defaultKioskPassword
  // The note of an unfinished enrolment (see unfinishedEnrolment), removed once the host name
  // is settled; empty: none.
  std::string Unfinished;
  // How long ending the kiosk account's old sessions waits for their processes to go.
  sys::EndingWait ProcessEnding;

  // Runs every step in order; the first failing step ends the stage with its error.
  Error Run();

  // The rows after the package-list refresh, in order: every step that configures the machine.
  std::vector<SetupStep> configurationSteps();

  // Runs `fn` as one progress line labelled `msg` and returns its error unchanged.
  Error step(const std::string& msg, const std::function<Error()>& fn);

  // Applies MachineName, then removes the note of an unfinished enrolment.
  Error ensureHostname();
  Error applyMachineName();
  // Runs `dpkg --configure -a` as a step of its own when dpkg was interrupted (a power cut
  // during an installation): apt refuses to work until it has. Prints nothing otherwise. It
  // waits for another package manager first (the system's own updates, which may complete
  // dpkg's work themselves), so it belongs only where a package operation follows.
  Error completeInterruptedInstall();
  // Creates the kiosk account when missing; takes from an existing one every right to
  // administer the machine (the administrators' groups of sys::adminGroups, sudo, its sessions
  // that still hold a group) and confirms with sudo that nothing is left; then sets its
  // password, on every run.
  Error ensureCustomer();
  // Fails when the kiosk account administers the machine and the management account does not.
  Error keepAnAdministrator();
  // The five kiosk-account steps as one unit.
  Error configureKioskAccount();

  Error stepEnsureCustomer();
  Error stepDenyCustomerSSH();
  Error stepConfigureAutoLogin();
  Error stepWriteWaitingPage();
  Error stepConfigureKioskAutostart();
};

}  // namespace kdr::orchestrator
