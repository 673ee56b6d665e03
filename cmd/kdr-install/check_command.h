// `kdr-install check [--json]` as the entry reaches it, once the process is root.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kdr::cmd {

// True when the arguments, "--pause-on-exit" aside, name the check command.
bool isCheckCommand(const std::vector<std::string>& args);

// Checks this machine and prints the report on `out` (problems with the command itself on
// `err`); returns the exit status: 0 nothing would change, 2 something would, 1 an error.
int runCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kdr::cmd
