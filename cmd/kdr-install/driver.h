// The run driver: what the program does once it is root.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/system/aptlists.h"
#include "common/system/clock.h"
#include "common/system/package_lock.h"
#include "common/system/snap.h"
#include "internal/config/detect.h"
#include "internal/ui/ui.h"

namespace kdr::cmd {

// Console, banner, `run-step` dispatch, URL resolution, platform checks, machine identity
// and host name, then the installer pipeline. Returns the first error unchanged.
Error run(const std::vector<std::string>& args);

// `args` without any "--pause-on-exit".
std::vector<std::string> stripPauseFlag(const std::vector<std::string>& args);

// The operating-system and architecture checks as two console steps.
Result<config::Arch> preflight(ui::UI& u);

// preflight with the checks passed in: `detectOS` for the operating system and the build
// architecture name `buildArch`.
Result<config::Arch> preflightWith(ui::UI& u, const std::function<Error()>& detectOS,
                                   const std::string& buildArch);

// A run's wait for `budget` in all, shown on the console `u` (and so in the run log): for
// another package manager (sys::packageLockBudget), for a time service to synchronise the clock
// after a server's certificate was refused for its dates (sys::clockSyncBudget), for snapd's
// seeding (sys::snapSeedBudget).
sys::PolledWait consoleWait(ui::UI& u, sys::PolledWait::Duration budget);

// How a run's apt-get operations mend package lists a cut left broken: each list removed is
// named on the console `u`, under the step that was at work.
sys::PackageListRepair packageListRepair(ui::UI& u);

// The content of /etc/machine-id without surrounding white space.
Result<std::string> readMachineID();

// readMachineID for the file at `path`.
Result<std::string> readMachineIDFrom(const std::string& path);

// The host name as the kernel reports it.
Result<std::string> readHostname();

}  // namespace kdr::cmd
