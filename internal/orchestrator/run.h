// The installer pipeline: enrolment, then, only with a machine credential, the five later
// stages in order. The first error ends the run unchanged; nothing is rolled back, because
// every stage completes its work when run again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/system/system.h"
#include "internal/agent/download.h"
#include "internal/enroll/client.h"
#include "internal/orchestrator/enroller.h"
#include "internal/rustdesk/fetch.h"
#include "internal/ui/ui.h"

namespace kdr::orchestrator {

// The run's record, filled once by the driver.
struct Installer {
  sys::System& Sys;
  ui::UI& UI;
  enroll::Backend& EnrollClient;
  agent::Downloader* Downloader = nullptr;
  rustdesk::Fetcher* RustdeskFetcher = nullptr;
  std::string MachineID;
  std::string Hostname;
  std::string AdminURL;
  std::string BaseURL;  // exactly as resolved, trailing slashes kept
  std::string CredPath;
  std::string Arch;  // "amd64" or "aarch64"
  std::string PackagesDir;
  std::string RustdeskStageDir;
  std::string Version;
  bool Interactive = false;  // standard error is a terminal

  Error Run(Context& ctx) const;
};

// One stage after enrolment: builds its record from the installer and the enrolment
// result, and runs it. Stages that take no context ignore `ctx`.
struct LaterStage {
  std::string name;
  std::function<Error(const Installer&, const Result&, Context&)> run;
};

// The later stages in pipeline order.
std::vector<LaterStage> laterStages();

// Run with the later stages given, so the order, the gate and the error handling can be
// checked on their own.
Error runPipeline(const Installer& inst, Context& ctx, const std::vector<LaterStage>& stages);

}  // namespace kdr::orchestrator
