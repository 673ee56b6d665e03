// Signed third-party apt repositories.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// Installs `key` at `keyringPath`, writes `sourcesLine` as
// /etc/apt/sources.list.d/<name>.list and refreshes the package lists.
Error AddAptRepo(sys::System& s, const std::string& name, std::string_view key,
                 const std::string& keyringPath, const std::string& sourcesLine);

}  // namespace kdr::machine
