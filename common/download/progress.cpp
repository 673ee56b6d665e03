#include "common/download/progress.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/base/text.h"

namespace kdr::download {

namespace {

using namespace std::chrono_literals;

// Silence shorter than this is the ordinary unevenness of a transfer, not worth a word.
constexpr auto kQuietAfter = 3s;
// The longest time left worth a figure. The size is the server's claim and the rate may be
// close to nothing: beyond this the figure says nothing, and a count of it could overflow.
constexpr std::int64_t kLongestLeftSeconds = 100 * 3600;

// How much of the file there is: "45% of 21.3 MiB", or "3.2 MiB" without a size. Computed
// wide: the size is the server's claim and may lie near the limit of its type.
std::string amountText(const Progress& p) {
  if (p.Size <= 0) return sizeText(static_cast<double>(p.Bytes));
  __int128 percent = static_cast<__int128>(std::max<std::int64_t>(p.Bytes, 0)) * 100 / p.Size;
  return fmt::format("{}% of {}", static_cast<int>(std::min<__int128>(percent, 100)),
                     sizeText(static_cast<double>(p.Size)));
}

// "6 s left", "1 h 25 min left", or "more than 100 h left", from the seconds it would take.
std::string leftText(double seconds) {
  if (!(seconds <= static_cast<double>(kLongestLeftSeconds))) {
    return fmt::format("more than {} h left", kLongestLeftSeconds / 3600);
  }
  return readableDuration(std::chrono::seconds(static_cast<std::int64_t>(std::ceil(seconds)))) + " left";
}

}  // namespace

std::string sizeText(double bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (std::round(bytes) < 1024) return fmt::format("{:.0f} B", std::max(bytes, 0.0));
  int unit = -1;
  // Rounding may carry into the next unit: 1023.96 KiB shows as 1.0 MiB, not as 1024.0 KiB.
  while (unit < 5 && std::round(bytes * 10) / 10 >= 1024) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", bytes, units[unit]);
}

std::string progressText(const Progress& p) {
  if (p.RetryIn > 0ns) {
    std::string wait = fmt::format("{}, retry {} of {} in {}", p.Reason, p.Retry, p.MaxRetries,
                                   readableDuration(std::chrono::ceil<std::chrono::seconds>(p.RetryIn)));
    return p.Bytes > 0 || p.Size > 0 ? amountText(p) + "; " + wait : wait;
  }
  if (p.Idle >= kQuietAfter) {
    std::string quiet = "no data for " + readableDuration(p.Idle);
    return p.Bytes > 0 || p.Size > 0 ? amountText(p) + ", " + quiet : quiet;
  }
  if (p.Bytes <= 0 && p.Size <= 0) return "";
  std::string text = amountText(p);
  if (!(p.BytesPerSecond >= 1) || !std::isfinite(p.BytesPerSecond)) return text;
  text += fmt::format(", {}/s", sizeText(p.BytesPerSecond));
  if (p.Size > 0 && p.Bytes < p.Size) {
    // Subtracted exactly first: near the limit a double no longer tells the two apart.
    text += ", " + leftText(static_cast<double>(p.Size - std::max<std::int64_t>(p.Bytes, 0)) / p.BytesPerSecond);
  }
  return text;
}

}  // namespace kdr::download
