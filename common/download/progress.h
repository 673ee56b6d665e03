// Where a download stands, as Fetch tells a live display, and the words the console shows
// for it: "45% of 21.3 MiB, 3.2 MiB/s, 6 s left".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kdr::download {

struct Progress {
  std::int64_t Bytes = 0;     // received so far, those of a resumed file included
  std::int64_t Size = 0;      // of the whole file; zero or negative while or when unknown
  double BytesPerSecond = 0;  // the running attempt's average
  std::chrono::nanoseconds Idle{};  // since the last byte arrived
  // While waiting to try again: the retry (1 for the first), how many there may be, the wait
  // left and why the last attempt failed ("stalled", "HTTP 503", "transport error").
  int Retry = 0;
  int MaxRetries = 0;
  std::chrono::nanoseconds RetryIn{};
  std::string Reason;
};

using ProgressFn = std::function<void(const Progress&)>;

// "45% of 21.3 MiB, 3.2 MiB/s, 6 s left"; "3.2 MiB, 1.1 MiB/s" without a size; "no data for
// 12 s" in place of the rate once nothing has arrived for a few seconds; "45% of 21.3 MiB;
// stalled, retry 2 of 5 in 4 s" while waiting to try again. Empty before anything is known.
// Whatever size a server claims and however slow it is, the time left stays a figure a person
// can read ("more than 100 h left").
std::string progressText(const Progress& p);

// "512 B", "12.5 KiB", "21.3 MiB", "1.2 GiB", up to EiB.
std::string sizeText(double bytes);

}  // namespace kdr::download
