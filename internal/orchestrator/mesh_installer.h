// The MeshCentral stage: downloads the remote-management agent from the backend and installs
// it under the management account, when the backend has provisioned MeshCentral.
#pragma once

#include <functional>
#include <string>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/credential/credential.h"
#include "common/system/system.h"
#include "internal/mesh/fetch.h"
#include "internal/machine/mesh.h"
#include "internal/ui/ui.h"

namespace kdr::orchestrator {

struct MeshInstaller {
  sys::System& Sys;
  ui::UI& UI;
  mesh::Fetcher Fetcher;
  machine::MeshRunner Runner;
  const credential::Meshcentral* Meshcentral = nullptr;  // null: not provisioned
  std::string Arch;
  std::string StageDir;
  bool Enrolled = false;  // a fresh enrolment reinstalls the agent
  std::string BackendURL;
  std::string Credential;
  std::string HomeDir;
  std::string User;

  Error Run(Context& ctx);
};

// What the stage needs to know of an account.
struct AccountInfo {
  std::string Uid;  // decimal text, as the user database gives it
  std::string HomeDir;
};

// Looks an account up by name in the system's user database; tests replace it.
extern std::function<kdr::Result<AccountInfo>(const std::string& name)> lookupUser;

struct Installer;
struct Result;

// The stage as the pipeline builds it: the agent installs itself for korvane's user id.
// Fails when the account cannot be looked up, whether or not MeshCentral is provisioned.
kdr::Result<MeshInstaller> newMeshInstaller(const Installer& inst, const Result& res);

}  // namespace kdr::orchestrator
