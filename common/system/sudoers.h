// Passwordless sudo for an account, checked by visudo before it is installed.
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::sys {

// The sudoers line that lets `user` run anything without a password.
std::string passwordlessSudoLine(const std::string& user);

// Writes /etc/sudoers.d/<user> (mode 0440, root) with that line once visudo accepts it.
Error EnsurePasswordlessSudo(System& s, const std::string& user);

}  // namespace kdr::sys
