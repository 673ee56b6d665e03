// Debian packages through apt-get and dpkg-query, and installing a package file whose service
// must come up.
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::sys {

// How long apt-get waits for another process's package-management lock.
inline constexpr int aptLockTimeoutSeconds = 60;

// The options every apt-get command starts with: "-o DPkg::Lock::Timeout=60".
std::vector<std::string> aptArgs();

// Installs the package file `debPath`, enables and starts `service`, and fails unless the
// service is active right after.
Error InstallLocalPackage(System& s, const std::string& debPath, const std::string& service);

}  // namespace kdr::sys
