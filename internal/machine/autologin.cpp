/*
 * Builds the whole GDM configuration as one string and writes it over the old file, so settings
 * made there by hand are lost.
 */
#include "internal/machine/autologin.h"

#include <fmt/format.h>

namespace kdr::machine {

std::string autoLoginConfig(const std::string& user) {
  return fmt::format("[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin={}\nWaylandEnable=false\n",
                     user);
}

Error EnsureAutoLogin(sys::System& s, const std::string& user) {
  if (Error e = s.Mkdir("/etc/gdm3", 0755, "root")) return e;
  return s.WriteFile("/etc/gdm3/custom.conf", autoLoginConfig(user), 0644, "root");
}

}  // namespace kdr::machine
