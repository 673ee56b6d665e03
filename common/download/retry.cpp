/*
 * Works out how long to wait before the next attempt and puts the cause of a failed one into
 * words.
 */
#include "common/download/retry.h"

#include "common/download/fetch.h"

namespace kdr::download {

using namespace std::chrono_literals;

std::chrono::nanoseconds backoffFor(std::chrono::nanoseconds backoff, int retry) {
  constexpr std::chrono::nanoseconds limit = 30s;
  std::chrono::nanoseconds wait = backoff;
  // Doubling stops once past the limit, so it cannot overflow.
  for (int i = 1; i < retry && wait > 0ns && wait <= limit; ++i) wait *= 2;
  // A 20 s base at retry 2 doubles to 40 s and is cut to 30 s.
  return wait <= 0ns || wait > limit ? limit : wait;
}

std::string reasonString(const Error& err) {
  if (is(err, errStalled)) return "stalled";
  // A status error wrapped in another error is found too.
  if (const auto* status = as<StatusError>(err)) return fmt::format("HTTP {}", status->Code);
  return "transport error";
}

}  // namespace kdr::download
