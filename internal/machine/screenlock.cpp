#include "internal/machine/screenlock.h"

#include "internal/machine/autostart.h"

namespace kdr::machine {

// gsettings writes the user's own dconf database, so it runs inside the session rather
// than from the installer.
const std::string_view noScreenLockEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=KDR Disable Screen Lock\n"
    "Comment=Disable the screensaver password prompt, screen blanking, and screensaver activation "
    "for the kiosk session\n"
    "Exec=sh -c 'gsettings set org.gnome.desktop.screensaver lock-enabled false && "
    "gsettings set org.gnome.desktop.lockdown disable-lock-screen true && "
    "gsettings set org.gnome.desktop.session idle-delay 0 && "
    "gsettings set org.gnome.desktop.screensaver idle-activation-enabled false'\n"
    "Terminal=false\n"
    "X-GNOME-Autostart-enabled=true\n";

Error EnsureNoScreenLock(sys::System& s, const std::string& user) {
  return writeAutostartEntry(s, user, "kdr-no-screen-lock.desktop", noScreenLockEntry);
}

}  // namespace kdr::machine
