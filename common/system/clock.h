// The system clock's synchronisation with a time server: what `timedatectl show` says about it,
// and how a run waits for a time service that has not yet reached one.
#pragma once

#include <chrono>
#include <string_view>

#include "common/base/error.h"
#include "common/system/polled_wait.h"
#include "common/system/system.h"

namespace kdr::sys {

// The clock's state from the output of `timedatectl show` (KEY=value lines).
Result<ClockState> parseTimedatectlShow(std::string_view out);

// How long a run waits for the clock to be synchronised, in all.
inline constexpr std::chrono::minutes clockSyncBudget{2};

// The clock's state once there is nothing (more) to wait for: synchronised, no time service on,
// or the wait's budget spent. While the time service is on but has not synchronised the clock,
// it asks as `wait` says (and tells the report once more when the wait ends, synchronised or
// not). `waited` tells whether it found the service on but not yet synchronised, and so waited.
Result<ClockState> untilClockSynchronised(System& s, PolledWait& wait, bool& waited);

}  // namespace kdr::sys
