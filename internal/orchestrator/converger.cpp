/*
 * Asks the system to reload kdr-agent and shows the attempt as a console step, with an extra line
 * of explanation if it is refused.
 */
#include "internal/orchestrator/converger.h"

#include <fmt/format.h>

#include "internal/orchestrator/run.h"
#include "internal/orchestrator/stages.h"

namespace kdr::orchestrator {

Error Converger::Run() {
  UI.Info("Triggering first-boot convergence so kdr-agent applies the full configuration now\u2026");
  // reload reports a failure itself and returns nothing, so Run has no error to pass on.
  reload("kdr-agent");
  return {};
}

void Converger::reload(const std::string& unit) {
  auto step = UI.Step(fmt::format("Reloading {}", unit));
  if (Error err = Sys.ReloadService(unit)) {
    step.Fail();
    // The agent also converges on its own schedule, so the installation still succeeds.
    UI.Info("Could not reload {} ({}); it will converge on its next scheduled run.", unit, err.message());
    return;
  }
  step.Done();
}

// The result and context stay unnamed because this stage uses neither.
Error runConvergeStage(const Installer& inst, const Result&, Context&) { return Converger{inst.Sys, inst.UI}.Run(); }

}  // namespace kdr::orchestrator
