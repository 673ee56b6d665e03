// Keeping an account out of SSH.
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::sys {

inline constexpr const char* sshDropInDir = "/etc/ssh/sshd_config.d";
inline constexpr const char* sshDenyFile = "/etc/ssh/sshd_config.d/10-kdr.conf";

// Denies `user` SSH logins through the SSH daemon's drop-in directory (one user at a time:
// a call for another user replaces the denial) and reloads a running daemon.
Error DenySSHUser(System& s, const std::string& user);

}  // namespace kdr::sys
