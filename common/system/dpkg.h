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

// The options every apt-get command starts with: "-o DPkg::Lock::Timeout=60". The package
// operations wait for another package manager before they start (see package_lock.h); this
// is the last guard, for one that starts in between.
std::vector<std::string> aptArgs();

// dpkg's journal: status changes not yet merged into its database, one file each, named by
// a sequence number. Entries left there mean that dpkg was interrupted; apt then refuses to
// work until `dpkg --configure -a` has run.
inline constexpr const char* dpkgJournal = "/var/lib/dpkg/updates";

// Whether the journal directory `dir` holds an entry; a missing directory holds none.
Result<bool> journalHasEntries(const std::string& dir);

// Installs the package file `debPath`, enables and starts `service`, and fails unless the
// service is active right after.
Error InstallLocalPackage(System& s, const std::string& debPath, const std::string& service);

}  // namespace kdr::sys
