// The enrolment stage: make sure the management account exists, then obtain the machine
// credential, either kept from an earlier run or through enrolment with the backend.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/credential/credential.h"
#include "common/credential/credential_file.h"
#include "common/system/system.h"
#include "internal/enroll/client.h"
#include "internal/ui/ui.h"

namespace kdr::orchestrator {

// What enrolment hands to the later stages.
struct Result {
  // This run enrolled afresh and persisted new credentials, or finishes the work of a run that
  // did and was stopped before it was done: the machine's state from before that enrolment
  // (its MeshCentral agent) is to be replaced, not kept.
  bool Enrolled = false;
  std::optional<credential::Credential> Credential;
  std::optional<credential::Meshcentral> Meshcentral;
  // Assigned by the admin; empty when credentials were kept, unless an earlier run stopped
  // before it had settled the host name (see unfinishedEnrolment).
  std::string MachineName;
  // The note of an enrolment not finished on the machine, for the setup stage to remove once
  // the host name is settled; empty: nothing is unfinished.
  std::string Unfinished;
};

// Where a run notes, just before it stores new credentials, that the enrolment's own work on
// the machine is still to be done: korvane's password and the assigned host name, which the
// note holds. A run stopped before that work is done (a power cut, a kill) leaves the note, and
// the next run, which keeps the stored credentials, finishes it.
std::string unfinishedEnrolment(const std::string& credPath);

struct Enroller {
  sys::System& Sys;
  ui::UI& UI;
  enroll::Backend& Client;
  std::string MachineID;
  std::string Hostname;
  std::string AdminURL;
  std::string CredPath;
  std::string Arch;
  std::chrono::steady_clock::duration PollInterval{};  // zero or negative: 10 seconds

  kdr::Result<orchestrator::Result> Run(Context& ctx);

  std::chrono::steady_clock::duration pollInterval() const;
  Error ensureUserAndSkeleton();
  kdr::Result<enroll::EnrolResult> enrol(Context& ctx);
  void displayPIN(const std::string& pin);
  // Writes the credential file (mode 0600, owner korvane) and sets korvane's password;
  // credentials with an empty password are refused before anything changes.
  Error persist(credential::Credential& cred, const std::optional<credential::Meshcentral>& mc);
  kdr::Result<credential::credentialFile> loadCredential();
  // Sets korvane's password to the credential's, as a step.
  Error setPassword(const credential::Credential& cred);
};

}  // namespace kdr::orchestrator
