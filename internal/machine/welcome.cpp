/*
 * Removes gnome-initial-setup only if the package query finds it, so repeated runs do nothing
 * more.
 */
#include "internal/machine/welcome.h"

namespace kdr::machine {

Error EnsureWelcomeScreenRemoved(sys::System& s) {
  auto installed = s.PackageInstalled("gnome-initial-setup");
  if (!installed) return installed.error();
  if (!*installed) return {};
  return s.AptRemove({"gnome-initial-setup"});
}

}  // namespace kdr::machine
