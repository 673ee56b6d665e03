// snapd's seeding: on a fresh Ubuntu, snapd installs the snaps the image brings (Firefox among
// them) in the minutes after the first boot, and refuses snap installations until it has.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/base/error.h"

namespace kdr::sys {

// What `snap wait system seed.loaded` waits for: snapd's setting seed.loaded, which it sets
// once seeding has finished. Asked without waiting (`snap get system seed.loaded`); a snapd
// that cannot answer yet has not finished.
Result<bool> snapSeeded();

// How the Firefox step waits for the seeding: it asks every `interval`, for at most `budget`,
// and tells `report` how the wait goes, as the wait for the package locks does. The clock and
// the sleep can be replaced, so that tests take no time.
struct SnapSeedWait {
  using Duration = std::chrono::steady_clock::duration;
  // Told on every question while the seeding goes on: what the wait is for and how long it has
  // lasted; told once more, with `over`, when it has finished. Not told when the wait gives up:
  // the error says it.
  using Report = std::function<void(const std::string& what, Duration waited, bool over)>;

  Duration budget = std::chrono::minutes(10);
  Duration interval = std::chrono::seconds(1);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(Duration)> sleep;  // empty: this thread sleeps
  Report report;

  // Returns once `seeded` says so; fails after `budget`, or with the error of `seeded`.
  Error untilSeeded(const std::function<Result<bool>()>& seeded);
};

}  // namespace kdr::sys
