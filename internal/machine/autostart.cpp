#include "internal/machine/autostart.h"

#include "internal/machine/kioskbrowser.h"

namespace kdr::machine {

// Firefox is started by the kiosk browser, which starts it again whenever it ends.
const std::string_view kioskAutostartEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=KDR Kiosk\n"
    "Comment=Launch the KDR measurement app full-screen, and again whenever Firefox ends\n"
    "Exec=/usr/local/lib/kdr-kiosk/kiosk-browser file:///home/customer/kdr-app-waiting.html\n"
    "Terminal=false\n"
    "X-GNOME-Autostart-enabled=true\n";

Error EnsureKioskAutostart(sys::System& s, const std::string& user) {
  // The program first: the entry must never start one that is not there.
  if (Error e = EnsureKioskBrowser(s)) return e;
  return writeAutostartEntry(s, user, "kdr-kiosk.desktop", kioskAutostartEntry);
}

Error writeAutostartEntry(sys::System& s, const std::string& user, std::string_view fileName,
                          std::string_view content) {
  // The parent directory gets its own step so that it too has this mode and owner. The literal is
  // the parent of kioskAutostartDir, so the two must change together.
  if (Error e = s.Mkdir("/home/customer/.config", 0755, user)) return e;
  if (Error e = s.Mkdir(std::string(kioskAutostartDir), 0755, user)) return e;
  std::string path = std::string(kioskAutostartDir) + "/" + std::string(fileName);
  return s.WriteFile(path, std::string(content), 0644, user);
}

}  // namespace kdr::machine
