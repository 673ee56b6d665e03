/*
 * Writes an autostart entry that keeps update-notifier from starting in one user's session,
 * leaving the system-wide entry and other accounts as they are.
 */
#include "internal/machine/updatenotifier.h"

#include "internal/machine/autostart.h"

namespace kdr::machine {

const std::string_view updateNotifierMask =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=update-notifier\n"
    "Hidden=true\n"
    "X-GNOME-Autostart-enabled=false\n";

Error EnsureNoUpdateNotifierPopup(sys::System& s, const std::string& user) {
  return writeAutostartEntry(s, user, "update-notifier.desktop", updateNotifierMask);
}

}  // namespace kdr::machine
