/*
 * Checks a host name label byte by byte, and sets the host name by running hostnamectl.
 */
#include "common/system/hostname.h"

#include "common/system/system.h"

namespace kdr::sys {

bool ValidHostnameLabel(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  if (s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    // Bytes above 0x7f fail, whatever the signedness of char.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error ExecSystem::SetHostname(const std::string& name) {
  return run("hostnamectl", {"set-hostname", name});
}

}  // namespace kdr::sys
