#include "common/system/ssh.h"

#include <fmt/format.h>

namespace kdr::sys {

Error DenySSHUser(System& s, const std::string& user) {
  if (Error e = s.Mkdir(sshDropInDir, 0755, "root")) return e;
  if (Error e = s.WriteFile(sshDenyFile, fmt::format("DenyUsers {}\n", user), 0644, "root")) {
    return e;
  }
  auto active = s.ServiceActive("ssh");
  if (!active) return active.error();
  // A daemon started later reads the file at its start.
  if (!*active) return {};
  return s.ReloadService("ssh");
}

}  // namespace kdr::sys
