// XDG autostart entries in the kiosk account's session.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// The kiosk account's autostart directory; its home is fixed.
inline constexpr std::string_view kioskAutostartDir = "/home/customer/.config/autostart";

// The entry that starts the kiosk browser, which shows the waiting page in Firefox's kiosk mode.
extern const std::string_view kioskAutostartEntry;

// Writes the kiosk browser (EnsureKioskBrowser), then kdr-kiosk.desktop into the kiosk account's
// autostart directory, owned by `user`.
Error EnsureKioskAutostart(sys::System& s, const std::string& user);

// Makes ~/.config and ~/.config/autostart of the kiosk home (0755, owned by `user`) and
// writes `content` there as `fileName` (0644, owned by `user`).
Error writeAutostartEntry(sys::System& s, const std::string& user, std::string_view fileName,
                          std::string_view content);

}  // namespace kdr::machine
