// Fetch's retry policy: how long to wait before a retry and how a failure is named in
// the "retrying download" record.
#pragma once

#include <chrono>
#include <string>

#include "common/base/error.h"

namespace kdr::download {

// backoff x 2^(retry-1) for retry = 1, 2, ...; 30 seconds when that is longer, zero,
// negative or past what a duration can hold.
std::chrono::nanoseconds backoffFor(std::chrono::nanoseconds backoff, int retry);

// "stalled", "HTTP <code>" or "transport error".
std::string reasonString(const Error& err);

}  // namespace kdr::download
