// GDM logs the kiosk account in automatically, on X11.
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// The whole /etc/gdm3/custom.conf for automatic login of `user`.
std::string autoLoginConfig(const std::string& user);

// Replaces /etc/gdm3/custom.conf with autoLoginConfig(user).
Error EnsureAutoLogin(sys::System& s, const std::string& user);

}  // namespace kdr::machine
