// The system clock's synchronisation with a time server: what `timedatectl show` says about it,
// and how a run waits for a time service that has not yet reached one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::sys {

// The clock's state from the output of `timedatectl show` (KEY=value lines).
Result<ClockState> parseTimedatectlShow(std::string_view out);

// How a run waits for the clock to be synchronised: while the time service is on but has not
// synchronised the clock, it asks every `interval`, for at most `budget` in all over the run,
// and tells `report` how the wait goes. The clock and the sleep can be replaced, so that tests
// take no time.
struct ClockSyncWait {
  using Duration = std::chrono::steady_clock::duration;
  // Told on every poll of the wait with what it waits for and how long it has lasted, and once
  // more, with `over`, when it has ended (synchronised or not).
  using Report = std::function<void(const std::string& what, Duration waited, bool over)>;

  Duration budget = std::chrono::minutes(2);
  Duration interval = std::chrono::seconds(1);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(Duration)> sleep;  // empty: this thread sleeps
  Report report;
  Duration spent{};  // waited so far in this run

  // The clock's state once there is nothing (more) to wait for: synchronised, no time service
  // on, or the budget spent. `waited` tells whether it found the service on but not yet
  // synchronised, and so waited.
  Result<ClockState> untilSynchronised(System& s, bool& waited);
};

}  // namespace kdr::sys
