/*
 * Picks a way to gain root from the effective uid and the display variables, then turns that
 * choice into an argument vector.
 */
#include "internal/machine/elevate.h"

namespace kdr::machine {

ElevationMethod DecideElevation(long euid, const Getenv& getenv) {
  if (euid == 0) return ElevationRoot;
  if (!getenv("DISPLAY").empty() || !getenv("WAYLAND_DISPLAY").empty()) return ElevationPkexec;
  return ElevationSudo;
}

std::vector<std::string> ElevationCommand(const ElevationMethod& method, const std::string& executable,
                                          const std::vector<std::string>& args) {
  // Root needs no re-run, so it yields the same empty vector as an unknown method; check for empty
  // before running the result.
  if (method != ElevationPkexec && method != ElevationSudo) return {};
  std::vector<std::string> argv{method, executable};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace kdr::machine
