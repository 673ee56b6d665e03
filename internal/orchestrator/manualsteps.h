// `run-step`: single desktop-configuration steps of the system setup, run on their own.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/system/system.h"
#include "internal/ui/ui.h"

namespace kdr::orchestrator {

struct ManualStep {
  std::string Name;         // the command-line name
  std::string Description;  // one line for the listing
  std::function<Error(sys::System&, ui::UI&)> Run;
};

// The steps, in listing order.
extern const std::vector<ManualStep> ManualSteps;

// The step named exactly `name` (case-sensitive), if any.
std::optional<ManualStep> ManualStepByName(const std::string& name);

// The checks a manual step runs before touching the machine (operating system and
// architecture); the driver supplies its own.
using Preflight = std::function<Error(ui::UI&)>;

// Runs the step named by the first element of `rest` (the arguments after "run-step"),
// after `preflight`; further elements are ignored.
Error runManualStep(sys::System& sys, ui::UI& u, const std::vector<std::string>& rest,
                    const Preflight& preflight);

// True exactly for the arguments "run-step" "--list" (program name excluded).
bool isRunStepList(const std::vector<std::string>& args);

// One "name<TAB>description" line per step.
void printManualSteps(std::ostream& w);

}  // namespace kdr::orchestrator
