// No screen lock, blanking or screensaver in the kiosk session.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// The autostart entry that turns the lock and blanking off at every login.
extern const std::string_view noScreenLockEntry;

// Writes kdr-no-screen-lock.desktop into the kiosk account's autostart directory.
Error EnsureNoScreenLock(sys::System& s, const std::string& user);

}  // namespace kdr::machine
