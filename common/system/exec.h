// Starting child processes: argument vectors only (never a shell), output captured in memory,
// and failures described the way the installer reports them ("exit status 1",
// "signal: killed", `exec: "foo": executable file not found in $PATH`).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace kdr::sys {

struct ProcessOptions {
  enum class Output {
    Combined,    // standard output and error into one buffer, in write order
    StdoutOnly,  // standard output only; standard error to the null device
    Discard,     // both to the null device
  };
  std::optional<std::string> input;  // standard input; none: the null device
  std::string dir;                   // working directory; empty: this process's
  // Entries "KEY=value" put last into the environment, replacing inherited ones of that key.
  std::vector<std::string> env;
  Output output = Output::Combined;
  // Argument values that must never be shown (a password on the command line): the command
  // observer sees them as "[REDACTED]".
  std::vector<std::string> secretArgs;
};

struct ProcessResult {
  bool started = false;  // false: the program could not be started (err says why)
  Error err;             // empty: exit status 0
  std::string output;
};

// Runs `program args` and waits for it. A program name without a slash is looked up on PATH.
// The command observer, when one is installed, is told about the command afterwards.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// runProcess without telling the observer.
ProcessResult spawnProcess(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& opts);

// What the observer learns about one command. Secret arguments are already replaced by
// "[REDACTED]"; standard input is never passed on, only whether there was any.
struct CommandRecord {
  std::string program;
  std::vector<std::string> args;
  bool hadInput = false;
  std::string outcome;  // "exit status 0", "exit status 1", "signal: killed", a start error
  std::chrono::steady_clock::duration elapsed{};
  std::string output;  // as truncateOutput shortens it
};
using CommandObserver = std::function<void(const CommandRecord&)>;

// Installs the observer told about every command runProcess runs (the run log); an empty one
// removes it. Not synchronised: install it before any command runs.
void setCommandObserver(CommandObserver observer);

// The last 40 lines and at most 4096 bytes of a command's trimmed output, with a notice line
// that counts the bytes dropped.
std::string truncateOutput(std::string_view out);

// A signal's name as error messages print it ("killed", "segmentation fault").
std::string signalName(int sig);

}  // namespace kdr::sys
