/*
 * Sets up RustDesk through sys::System and polls it for its access ID. CaptureRustdeskID only
 * fixes the limits; captureRustdeskID runs the loop, retrying blank answers but no failed query.
 */
#include "internal/machine/rustdesk.h"

#include <thread>

#include "common/base/text.h"

namespace kdr::machine {

// The password goes first, so when it is refused neither option has been changed.
Error EnsureRustdeskConfigured(sys::System& s, const std::string& password) {
  if (Error err = s.SetRustdeskPassword(password)) return err;
  if (Error err = s.SetRustdeskOption("verification-method", "use-permanent-password")) return err;
  return s.SetRustdeskOption("approve-mode", "password");
}

Result<std::string> CaptureRustdeskID(sys::System& s, const Pause& pause) {
  return captureRustdeskID(s, 15, std::chrono::seconds(2), pause);
}

Result<std::string> captureRustdeskID(sys::System& s, int attempts, std::chrono::nanoseconds interval,
                                      const Pause& pause) {
  for (int i = 1; i <= attempts; ++i) {
    auto id = s.GetRustdeskID();
    if (!id) return fail(id.error());
    std::string_view trimmed = trimSpace(*id);
    // Copies the text because id ends with this pass of the loop.
    if (!trimmed.empty()) return std::string(trimmed);
    // The service registers in the background; its ID shows up after a few seconds.
    if (i < attempts) pause ? pause(interval) : std::this_thread::sleep_for(interval);
  }
  // Zero attempts skip the loop and end here too.
  return fail(errorf("rustdesk did not report an access ID after {} attempts ({})", attempts,
                     durationText(interval * attempts)));
}

}  // namespace kdr::machine
