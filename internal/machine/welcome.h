// Removes GNOME's first-login welcome, which would cover the kiosk.
#pragma once

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// Removes the package gnome-initial-setup when it is installed.
Error EnsureWelcomeScreenRemoved(sys::System& s);

}  // namespace kdr::machine
