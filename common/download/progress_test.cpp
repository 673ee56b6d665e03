#include "common/download/progress.h"

#include <gtest/gtest.h>

#include <limits>

namespace kdr::download {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t MiB = 1 << 20;

Progress transfer(std::int64_t bytes, std::int64_t size, double rate, std::chrono::nanoseconds idle = {}) {
  return Progress{.Bytes = bytes, .Size = size, .BytesPerSecond = rate, .Idle = idle};
}

Progress waiting(std::int64_t bytes, std::int64_t size, int retry, std::chrono::nanoseconds in, std::string reason) {
  return Progress{.Bytes = bytes, .Size = size, .Retry = retry, .MaxRetries = 5, .RetryIn = in, .Reason = reason};
}

TEST(ProgressText, SaysHowFarHowFastAndHowLongStill) {
  const std::pair<Progress, std::string> cases[] = {
      {transfer(0, 0, 0), ""},  // nothing known yet
      {transfer(45 * MiB / 10, 10 * MiB, MiB), "45% of 10.0 MiB, 1.0 MiB/s, 6 s left"},
      {transfer(5 * MiB, 10 * MiB, 1024), "50% of 10.0 MiB, 1.0 KiB/s, 1 h 25 min left"},
      {transfer(10 * MiB, 10 * MiB, 3.2 * MiB), "100% of 10.0 MiB, 3.2 MiB/s"},
      {transfer(1, 10 * MiB, 0), "0% of 10.0 MiB"},
      {transfer(3355443, -1, 1.1 * MiB), "3.2 MiB, 1.1 MiB/s"},
      {transfer(700, 0, 0.5), "700 B"},
      // A few seconds without data replace the rate, which no longer says anything.
      {transfer(45 * MiB / 10, 10 * MiB, MiB, 2900ms), "45% of 10.0 MiB, 1.0 MiB/s, 6 s left"},
      {transfer(45 * MiB / 10, 10 * MiB, MiB, 12500ms), "45% of 10.0 MiB, no data for 12 s"},
      {transfer(0, 0, 0, 5s), "no data for 5 s"},
      // Waiting to try again: why, which retry, and how long still, in whole seconds up.
      {waiting(45 * MiB / 10, 10 * MiB, 2, 3200ms, "stalled"), "45% of 10.0 MiB; stalled, retry 2 of 5 in 4 s"},
      {waiting(0, 0, 1, 1s, "HTTP 503"), "HTTP 503, retry 1 of 5 in 1 s"},
      {waiting(0, 0, 5, 16s, "transport error"), "transport error, retry 5 of 5 in 16 s"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(progressText(p), want);
}

// The size is the server's word and the rate may be close to nothing: a hostile server chooses
// both. Every figure stays readable, and none is computed through an overflow.
TEST(ProgressText, ClaimedSizesNearTheLimitAndRatesNearZero) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::pair<Progress, std::string> cases[] = {
      {transfer(0, max, 1), "0% of 8.0 EiB, 1 B/s, more than 100 h left"},
      {transfer(max - 1, max, 1), "99% of 8.0 EiB, 1 B/s, 1 s left"},
      {transfer(max, max, 1e18), "100% of 8.0 EiB, 888.2 PiB/s"},
      {transfer(max, 1, 1), "100% of 1 B, 1 B/s"},  // more than the server said
      {transfer(1, max, 1.0000001), "0% of 8.0 EiB, 1 B/s, more than 100 h left"},
      {transfer(1, max, 0.999), "0% of 8.0 EiB"},  // below a byte a second: no rate, no time
      {transfer(0, 10 * MiB, std::numeric_limits<double>::infinity()), "0% of 10.0 MiB"},
      {transfer(0, 10 * MiB, std::numeric_limits<double>::quiet_NaN()), "0% of 10.0 MiB"},
      // The longest time still given as a figure, and the first beyond it.
      {transfer(0, 100 * 3600, 1), "0% of 351.6 KiB, 1 B/s, 100 h 0 min left"},
      {transfer(0, 100 * 3600 + 1, 1), "0% of 351.6 KiB, 1 B/s, more than 100 h left"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(progressText(p), want) << p.Bytes << " of " << p.Size;
}

TEST(ProgressText, SizesInBinaryUnitsWithOneDecimal) {
  const std::pair<double, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {12.5 * 1024, "12.5 KiB"},
      {1023.96 * 1024, "1.0 MiB"},  // rounding carries into the next unit
      {21.3 * MiB, "21.3 MiB"},
      {1.5 * 1024 * MiB, "1.5 GiB"},
      {9.2233720368547758e18, "8.0 EiB"},
      {-5, "0 B"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(sizeText(bytes), want) << bytes;
}

}  // namespace
}  // namespace kdr::download
