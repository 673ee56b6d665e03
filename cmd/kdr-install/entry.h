// Process entry: re-launch through pkexec or sudo when not root, pass on the elevated
// child's exit status, and the exit protocol (final error line, optional pause).
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "internal/machine/elevate.h"

namespace kdr::cmd {

// Asks the process to wait for Enter before it ends, so a window opened just for the
// installer stays readable.
inline constexpr std::string_view PauseFlag = "--pause-on-exit";

// True when any argument is exactly PauseFlag.
bool hasPauseFlag(const std::vector<std::string>& args);

// How a child process ended: exitCode is 0, its non-zero exit status with err describing
// it, or -1 with err when it did not start or was ended by a signal (then named by signal).
struct ChildExit {
  int exitCode = 0;
  Error err;
  int signal = 0;
};
using ChildRunner = std::function<ChildExit(const std::vector<std::string>& argv)>;

// Runs argv[0] (searched in PATH) with the remaining arguments, sharing this process's
// standard streams and environment, and waits for it.
ChildExit runChild(const std::vector<std::string>& argv);

// Outcome of elevate: ran is true when a child ended with a status to pass on (code);
// err is set when root could not be obtained.
struct Elevation {
  bool ran = false;
  int code = 0;
  Error err;
};

// Re-runs `executable` with `args` as root unless euid is 0. A pkexec that is refused or
// missing is retried through sudo after a notice on `errOut`; a run that pkexec started and a
// signal ended is not started again.
Elevation elevate(long euid, const machine::Getenv& getenv, const std::string& executable,
                  const std::vector<std::string>& args, const ChildRunner& runChild,
                  std::ostream& errOut = std::cerr);

// Writes "kdr-install: <message>" for an error, then pauses if asked; returns the exit
// status (1 for an error, else 0).
int finish(const Error& err, bool pause, std::ostream& errOut, const std::function<void()>& pauseFn);

// Writes "Press Enter to close…" and reads the descriptor `in` up to the first newline,
// end of input or a read error.
void pausePrompt(int in, std::ostream& out);

// The absolute path of the running executable.
Result<std::string> ownExecutablePath();

// The whole entry for the arguments without the program name; returns the exit status.
int entryMain(const std::vector<std::string>& args);

}  // namespace kdr::cmd
