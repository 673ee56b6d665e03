// RustDesk's configuration on the machine: its permanent password and approval options, and
// the access ID it reports once its service has registered.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// Sets the permanent password and makes RustDesk accept connections by that password only.
Error EnsureRustdeskConfigured(sys::System& s, const std::string& password);

// Waits between two questions for the access ID; empty: the thread sleeps.
using Pause = std::function<void(std::chrono::nanoseconds)>;

// The access ID, asked for up to 15 times, 2 seconds apart.
Result<std::string> CaptureRustdeskID(sys::System& s, const Pause& pause = {});

// The access ID, asked for up to `attempts` times with `interval` between empty answers.
// A failing query ends the search at once.
Result<std::string> captureRustdeskID(sys::System& s, int attempts, std::chrono::nanoseconds interval,
                                      const Pause& pause = {});

}  // namespace kdr::machine
