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

// How much of the file there is: "45% of 21.3 MiB", or "3.2 MiB" without a size.
std::string amountText(const Progress& p) {
  if (p.Size <= 0) return sizeText(static_cast<double>(p.Bytes));
  auto percent = std::clamp<std::int64_t>(p.Bytes * 100 / p.Size, 0, 100);
  return fmt::format("{}% of {}", percent, sizeText(static_cast<double>(p.Size)));
}

}  // namespace

std::string sizeText(double bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (std::round(bytes) < 1024) return fmt::format("{:.0f} B", std::max(bytes, 0.0));
  int unit = -1;
  // Rounding may carry into the next unit: 1023.96 KiB shows as 1.0 MiB, not as 1024.0 KiB.
  while (unit < 3 && std::round(bytes * 10) / 10 >= 1024) {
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
  if (p.BytesPerSecond < 1) return text;
  text += fmt::format(", {}/s", sizeText(p.BytesPerSecond));
  if (p.Size > 0 && p.Bytes < p.Size) {
    auto left = std::chrono::seconds(static_cast<std::int64_t>(
        std::ceil(static_cast<double>(p.Size - p.Bytes) / p.BytesPerSecond)));
    text += fmt::format(", {} left", readableDuration(left));
  }
  return text;
}

}  // namespace kdr::download
