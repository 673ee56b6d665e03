/*
 * Turns the state of the machine's clock into a verdict on a certificate refused for its dates:
 * try the request again, or an explanation for the technician. The waiting happens inside
 * untilClockSynchronised, and the checks after it run from a synchronised clock down to a service
 * that is on but has reached no server.
 */
#include "internal/orchestrator/clock.h"

#include <fmt/format.h>

#include "common/base/text.h"

namespace kdr::orchestrator {
namespace {

constexpr const char* byHand = "set the clock by hand (\"timedatectl set-time 'YYYY-MM-DD HH:MM:SS'\", in local time)";
constexpr const char* thenAgain = "then run kdr-install again";

}  // namespace

http::ClockVerdict checkClock(sys::System& s, sys::PolledWait& wait, const http::CertificateTimeError& refused) {
  // Set by the call below when it had to wait; it decides between the two synchronised outcomes.
  bool waited = false;
  auto state = sys::untilClockSynchronised(s, wait, waited);
  if (!state) {
    return {.explanation = fmt::format(
                "whether the clock is synchronised with a time server is not known ({}): if the date is wrong, "
                "turn on time synchronisation (\"timedatectl set-ntp true\") or {}, {}",
                state.error(), byHand, thenAgain)};
  }
  if (state->synchronized) {
    // Only a clock that became right during the wait can change the result. One that was right
    // from the start would meet the same refusal again, so the certificate is blamed.
    if (waited) return {.tryAgain = true};
    return {.explanation = fmt::format(
                "the clock is synchronised with a time server, so the certificate itself {}: if the date is "
                "right, the server's certificate must be replaced",
                refused.notYetValid ? "is not valid yet" : "has expired")};
  }
  // Checked before ntp, because advice to turn synchronisation on is no use without a service.
  if (!state->canNTP) {
    return {.explanation = fmt::format(
                "the clock is not synchronised with a time server, and no time service is installed to do it: "
                "if the date is wrong, {}, {}",
                byHand, thenAgain)};
  }
  if (!state->ntp) {
    return {.explanation = fmt::format(
                "the clock is not synchronised with a time server: time synchronisation is off: if the date is "
                "wrong, turn it on (\"timedatectl set-ntp true\"; the network must let NTP through) or {}, {}",
                byHand, thenAgain)};
  }
  // wait.spent covers the whole run, so a later call that did not wait still reports "2m0s".
  return {.explanation = fmt::format(
              "the clock is not synchronised with a time server: the time service has not reached one in the {} "
              "kdr-install waited (a network that blocks NTP, UDP port 123, keeps it from ever doing so): if the "
              "date is wrong, let NTP through, or turn the service off (\"timedatectl set-ntp false\") and {}, {}",
              durationText(std::chrono::duration_cast<std::chrono::seconds>(wait.spent)), byHand, thenAgain)};
}

}  // namespace kdr::orchestrator
