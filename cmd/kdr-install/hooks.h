// The `run-step` command as the entry and the driver reach it: the listing, which needs no
// root, and running one manual desktop step.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "internal/ui/ui.h"

namespace kdr::cmd {

// True exactly for the arguments "run-step" "--list" (program name excluded).
bool isRunStepList(const std::vector<std::string>& args);

// One "name<TAB>description" line per manual step.
void printManualSteps(std::ostream& w);

// The platform checks a manual step runs before it touches the machine.
using Preflight = std::function<Error(ui::UI&)>;

// Runs the manual step named by the first element of `rest` (the arguments after
// "run-step") on this machine.
Error runStep(ui::UI& u, const std::vector<std::string>& rest, const Preflight& preflight);

}  // namespace kdr::cmd
