// The package-management locks that apt and dpkg take, who holds them, and how the package
// operations wait for another package manager to finish before they start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/system/polled_wait.h"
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

// How long the package operations of a run wait for the locks, in all.
inline constexpr std::chrono::minutes packageLockBudget{20};

// Returns once no other process holds a package lock of `s`, asking as `wait` says while one
// does (what it tells the report: "another package manager to finish (unattended-upgr, pid
// 1234)"). Fails, naming the holder, when the run has waited the wait's budget in all. A lock
// that cannot be looked at is left to apt-get's own lock timeout.
Error untilPackageLocksFree(System& s, PolledWait& wait);

}  // namespace kdr::sys
