// The convergence stage: a reload is the agent's signal to apply its full configuration now
// rather than at its next scheduled run. It never fails the installation.
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/system/system.h"
#include "internal/ui/ui.h"

namespace kdr::orchestrator {

struct Converger {
  sys::System& Sys;
  ui::UI& UI;

  // Always succeeds; a refused reload is reported on the console only.
  Error Run();
  void reload(const std::string& unit);
};

}  // namespace kdr::orchestrator
