// SMART and NVMe disk diagnostics.
#pragma once

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// Installs libcap2-bin, smartmontools and nvme-cli where missing and lets smartctl issue
// raw disk commands without running as root.
Error EnsureSmartMonitoring(sys::System& s);

}  // namespace kdr::machine
