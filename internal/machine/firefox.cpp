#include "internal/machine/firefox.h"

namespace kdr::machine {

Error EnsureFirefox(sys::System& s) {
  // Ubuntu's Firefox is a snap that snapd installs from the image in the minutes after the first
  // boot; the package "firefox" only leads to it. Until snapd has finished seeding, the snap may
  // be missing and snapd refuses installations.
  auto snapd = s.PackageInstalled("snapd");
  if (!snapd) return snapd.error();
  if (*snapd) {
    auto running = s.ServiceActive("snapd.socket");
    if (!running) return running.error();
    // A snapd that was switched off seeds nothing; its machine's Firefox is no snap.
    if (*running) {
      if (Error e = s.WaitSnapSeeded()) return e;
    }
  }
  auto installed = s.PackageInstalled("firefox");
  if (!installed) return installed.error();
  if (*installed) return {};
  if (Error e = s.AptUpdate()) return e;
  return s.AptInstall({"firefox"});
}

}  // namespace kdr::machine
