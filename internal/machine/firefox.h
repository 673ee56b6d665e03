// The Firefox package that shows the kiosk.
#pragma once

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// Installs the distribution package "firefox" unless it is installed already. Where snapd is
// installed and running, first waits until it has finished seeding the system.
Error EnsureFirefox(sys::System& s);

}  // namespace kdr::machine
