/*
 * Installs the missing disk tools in one apt run, then grants smartctl its capability.
 */
#include "internal/machine/smartmontools.h"

#include <string>
#include <vector>

namespace kdr::machine {

Error EnsureSmartMonitoring(sys::System& s) {
  std::vector<std::string> missing;
  // libcap2-bin provides setcap, which the capability step below runs.
  for (const char* pkg : {"libcap2-bin", "smartmontools", "nvme-cli"}) {
    auto installed = s.PackageInstalled(pkg);
    if (!installed) return installed.error();
    if (!*installed) missing.push_back(pkg);
  }
  // With nothing missing, apt is not touched at all.
  if (!missing.empty()) {
    if (Error e = s.AptUpdate()) return e;
    if (Error e = s.AptInstall(missing)) return e;
  }
  // Comes last because it needs both setcap and smartctl in place.
  return s.SetCapabilities("/usr/sbin/smartctl", "cap_sys_rawio+ep");
}

}  // namespace kdr::machine
