// Masks the update-notifier pop-up for the kiosk account only.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// A user entry named like the system-wide one replaces it; Hidden=true makes the session
// skip it.
extern const std::string_view updateNotifierMask;

// Writes update-notifier.desktop into the kiosk account's autostart directory.
Error EnsureNoUpdateNotifierPopup(sys::System& s, const std::string& user);

}  // namespace kdr::machine
