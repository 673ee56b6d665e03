// Firefox's machine-wide enterprise policy: no first-run, what's-new or messaging tabs
// over the kiosk page.
#pragma once

#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// The content of /etc/firefox/policies/policies.json.
extern const std::string_view firefoxKioskPolicy;

// Writes /etc/firefox/policies/policies.json.
Error EnsureFirefoxKioskPolicy(sys::System& s);

}  // namespace kdr::machine
