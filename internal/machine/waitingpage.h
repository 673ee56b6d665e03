// The local page the kiosk shows until the measurement app answers on port 5000.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

inline constexpr std::string_view waitingPagePath = "/home/customer/kdr-app-waiting.html";

// The page with the logo inlined as a base64 data address.
std::string waitingPage();

// Standard base64 (RFC 4648, "=" padding, no line breaks).
std::string base64(std::string_view data);

// Writes the waiting page into the kiosk home, owned by `user`. The home must exist.
Error EnsureKioskWaitingPage(sys::System& s, const std::string& user);

}  // namespace kdr::machine
