/*
 * Puts the kiosk session's scripts and Firefox settings on disk, each through writeProgram, which
 * asks a content function for the text. Both public functions stop at the first error and return
 * it, so files written before a failure stay.
 */
#include "internal/machine/kioskbrowser.h"

#include "internal/machine/autostart.h"
#include "internal/machine/embedded.h"

namespace kdr::machine {
namespace {

struct Program {
  std::string_view name;
  sys::Mode mode;
  std::string_view (*content)();
};

const Program browserFiles[] = {
    {"kiosk-browser", 0755, kioskBrowserScript},
    {"user.js", 0644, kioskFirefoxPrefs},
    {"userChrome.css", 0644, kioskFirefoxChrome},
};

const Program lockdown = {"kiosk-lockdown", 0755, kioskLockdownScript};

Error writeProgram(sys::System& s, const Program& p) {
  // Asked for before every file, so neither public function depends on the other having run.
  if (Error e = s.Mkdir(std::string(kioskProgramDir), 0755, "root")) return e;
  return s.WriteFile(std::string(kioskProgramDir) + "/" + std::string(p.name), std::string(p.content()), p.mode,
                     "root");
}

}  // namespace

// The Exec path repeats kioskProgramDir and the name in `lockdown`; they must change together.
const std::string_view kioskLockdownEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=KDR Kiosk Lockdown\n"
    "Comment=Turn off notification banners and the keys that would cover or leave the kiosk page\n"
    "Exec=/usr/local/lib/kdr-kiosk/kiosk-lockdown\n"
    "Terminal=false\n"
    "X-GNOME-Autostart-enabled=true\n";

Error EnsureKioskBrowser(sys::System& s) {
  for (const Program& p : browserFiles) {
    if (Error e = writeProgram(s, p)) return e;
  }
  return {};
}

Error EnsureKioskLockdown(sys::System& s, const std::string& user) {
  // The script goes first: if it fails, no login entry is written for it.
  if (Error e = writeProgram(s, lockdown)) return e;
  return writeAutostartEntry(s, user, "kdr-kiosk-lockdown.desktop", kioskLockdownEntry);
}

}  // namespace kdr::machine
