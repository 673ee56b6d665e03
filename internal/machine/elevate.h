// How a process started by an ordinary user obtains root: through pkexec when a graphical
// display is there to show the authorisation dialog, else through sudo on the terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kdr::machine {

// "root", "pkexec" or "sudo"; for the last two the value is also the command to run.
using ElevationMethod = std::string;

inline const ElevationMethod ElevationRoot = "root";
inline const ElevationMethod ElevationPkexec = "pkexec";
inline const ElevationMethod ElevationSudo = "sudo";

// An environment lookup: the variable's value, empty when it is unset.
using Getenv = std::function<std::string(const std::string&)>;

// "root" for euid 0; else "pkexec" when DISPLAY or WAYLAND_DISPLAY is non-empty; else "sudo".
ElevationMethod DecideElevation(long euid, const Getenv& getenv);

// The command line that re-runs `executable` with `args` through `method`; empty for any
// method but "pkexec" and "sudo".
std::vector<std::string> ElevationCommand(const ElevationMethod& method, const std::string& executable,
                                          const std::vector<std::string>& args);

}  // namespace kdr::machine
