/*
 * Queries the package first, so a machine that already has Firefox is left without any apt call.
 */
#include "internal/machine/firefox.h"

namespace kdr::machine {

Error EnsureFirefox(sys::System& s) {
  auto installed = s.PackageInstalled("firefox");
  if (!installed) return installed.error();
  if (*installed) return {};
  if (Error e = s.AptUpdate()) return e;
  return s.AptInstall({"firefox"});
}

}  // namespace kdr::machine
