// The agent stage: downloads the newest "kdr-agent" package and installs it with its
// service running; and the convergence stage, which asks that agent to apply its
// configuration at once.
#pragma once

#include <string>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/system/system.h"
#include "internal/agent/download.h"
#include "internal/ui/ui.h"

namespace kdr::orchestrator {

struct AgentInstaller {
  sys::System& Sys;
  ui::UI& UI;
  const agent::Downloader& Downloader;
  std::string Credential;  // bearer credential for the backend
  std::string Arch;
  std::string PackagesDir;

  Error Run(Context& ctx);
};

}  // namespace kdr::orchestrator
