// snapd's seeding: on a fresh Ubuntu, snapd installs the snaps the image brings (Firefox among
// them) in the minutes after the first boot, and refuses snap installations until it has.
#pragma once

#include <chrono>
#include <functional>

#include "common/base/error.h"
#include "common/system/polled_wait.h"

namespace kdr::sys {

// What `snap wait system seed.loaded` waits for: snapd's setting seed.loaded, which it sets
// once seeding has finished. Asked without waiting (`snap get system seed.loaded`); a snapd
// that cannot answer yet has not finished.
Result<bool> snapSeeded();

// How long the Firefox step waits for the seeding.
inline constexpr std::chrono::minutes snapSeedBudget{10};

// Returns once `seeded` says so, asking as `wait` says while it does not, as the wait for the
// package locks does; fails when the wait's budget is spent, or with the error of `seeded`.
Error untilSnapSeeded(const std::function<Result<bool>()>& seeded, PolledWait& wait);

}  // namespace kdr::sys
