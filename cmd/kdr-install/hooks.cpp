// The entry's hooks into the manual steps of the system setup.
#include "cmd/kdr-install/hooks.h"

#include "cmd/kdr-install/driver.h"
#include "common/system/system.h"
#include "internal/orchestrator/manualsteps.h"

namespace kdr::cmd {

bool isRunStepList(const std::vector<std::string>& args) { return orchestrator::isRunStepList(args); }

void printManualSteps(std::ostream& w) { orchestrator::printManualSteps(w); }

Error runStep(ui::UI& u, const std::vector<std::string>& rest, const Preflight& preflight) {
  auto sys = sys::New();
  // Handed over by address, like repair and seeding below, so all three are locals here that
  // outlive the runManualStep call; their reports write to u.
  auto wait = consoleWait(u, sys::packageLockBudget);
  sys->waitForPackageLocks(&wait);
  auto repair = packageListRepair(u);
  sys->repairPackageLists(&repair);
  // A separate wait with its own budget, so time spent on package locks is not taken from snapd's.
  auto seeding = consoleWait(u, sys::snapSeedBudget);
  sys->waitForSnapSeeding(&seeding);
  // Neither rest nor the platform checks have been looked at yet: an empty or unknown step name
  // comes back as this call's error.
  return orchestrator::runManualStep(*sys, u, rest, preflight);
}

}  // namespace kdr::cmd
