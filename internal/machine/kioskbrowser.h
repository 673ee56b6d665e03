// The kiosk session's programs, which kdr-install writes outside the kiosk home, owned by root,
// so that the kiosk account cannot change them: the browser that keeps Firefox on the waiting
// page (with the Firefox settings it gives its profile), and the settings that keep anything
// from covering the page or leading off it.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// Where the kiosk session's programs live.
inline constexpr std::string_view kioskProgramDir = "/usr/local/lib/kdr-kiosk";

// Writes the kiosk browser (kiosk-browser) and the Firefox settings it copies into its profile
// (user.js, userChrome.css) to kioskProgramDir.
Error EnsureKioskBrowser(sys::System& s);

// The autostart entry that applies the lockdown settings at every login.
extern const std::string_view kioskLockdownEntry;

// Writes kiosk-lockdown to kioskProgramDir and kdr-kiosk-lockdown.desktop, which runs it, into
// the kiosk account's autostart directory, owned by `user`.
Error EnsureKioskLockdown(sys::System& s, const std::string& user);

}  // namespace kdr::machine
