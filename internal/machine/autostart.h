// XDG autostart entries in the kiosk account's session.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// The kiosk account's autostart directory; its home is fixed.
inline constexpr std::string_view kioskAutostartDir = "/home/customer/.config/autostart";

// The entry that opens Firefox in kiosk mode on the waiting page.
extern const std::string_view kioskAutostartEntry;

// Writes kdr-kiosk.desktop into the kiosk account's autostart directory, owned by `user`.
Error EnsureKioskAutostart(sys::System& s, const std::string& user);

// Makes ~/.config and ~/.config/autostart of the kiosk home (0755, owned by `user`) and
// writes `content` there as `fileName` (0644, owned by `user`).
Error writeAutostartEntry(sys::System& s, const std::string& user, std::string_view fileName,
                          std::string_view content);

}  // namespace kdr::machine
