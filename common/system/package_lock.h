// The package-management locks that apt and dpkg take, who holds them, and how the package
// operations wait for another package manager to finish before they start.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::sys {

// The locks, in the order they are looked at: dpkg's frontend lock (held by apt and every
// other frontend for its whole run), dpkg's database lock, apt's package lists and its
// download cache.
inline const std::vector<std::string> packageLocks = {
    "/var/lib/dpkg/lock-frontend",
    "/var/lib/dpkg/lock",
    "/var/lib/apt/lists/lock",
    "/var/cache/apt/archives/lock",
};

// The locks a running dpkg holds.
inline const std::vector<std::string> dpkgLocks = {packageLocks[0], packageLocks[1]};

// The first lock of `locks` that another process holds, or none. apt and dpkg take fcntl write
// locks; a lock file that does not exist is not held. Nothing is created or changed.
Result<std::optional<LockHolder>> lockHolder(const std::vector<std::string>& locks);

// "unattended-upgr, pid 1234"; "pid 1234" when the command name is not known; "pid unknown,
// holding <lock>" when the process is not.
std::string describe(const LockHolder& h);

// How the package operations wait for the locks: while another process holds one they poll
// every `interval`, for at most `budget` in all over the run, and tell `report` how the wait
// goes. The clock and the sleep can be replaced, so that tests take no time.
struct PackageLockWait {
  using Duration = std::chrono::steady_clock::duration;
  // Told on every poll while a lock is held: what the wait is for ("another package manager
  // to finish (unattended-upgr, pid 1234)") and how long this wait has lasted; told once more,
  // with `over`, when the locks are free again. Not told when the wait gives up: the error
  // says it.
  using Report = std::function<void(const std::string& what, Duration waited, bool over)>;

  Duration budget = std::chrono::minutes(20);
  Duration interval = std::chrono::seconds(1);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(Duration)> sleep;  // empty: this thread sleeps
  Report report;
  Duration spent{};  // waited so far in this run

  // Returns once no other process holds a package lock of `s`. Fails, naming the holder, when
  // the run has waited `budget` in all. A lock that cannot be looked at is left to apt-get's
  // own lock timeout.
  Error untilFree(System& s);
};

}  // namespace kdr::sys
