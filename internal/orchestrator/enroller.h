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
  bool Enrolled = false;  // this run enrolled afresh and persisted new credentials
  std::optional<credential::Credential> Credential;
  std::optional<credential::Meshcentral> Meshcentral;
  std::string MachineName;  // assigned by the admin; empty when credentials were kept
};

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
};

}  // namespace kdr::orchestrator
