// Certificates refused for their dates: how they are named, and the check the program installs
// to learn about this machine's clock before it gives up on such a request.
#include <ctime>

#include <fmt/format.h>

#include "common/http/http.h"

namespace kdr::http {
namespace {

ClockCheck& installedCheck() {
  static ClockCheck check;
  return check;
}

}  // namespace

std::string utcText(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (!::gmtime_r(&seconds, &tm)) return "an unknown time";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void setClockCheck(ClockCheck check) { installedCheck() = std::move(check); }

bool retryAfterClockCheck(Error& err) {
  const auto* refused = as<CertificateTimeError>(err);
  if (!refused || !installedCheck()) return false;
  ClockVerdict verdict = installedCheck()(*refused);
  if (verdict.tryAgain) return true;
  if (!verdict.explanation.empty()) err = errorf("{}; {}", err, verdict.explanation);
  return false;
}

}  // namespace kdr::http
