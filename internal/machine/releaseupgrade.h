// Keeps Ubuntu from offering a release upgrade on the kiosk screen.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// Sets "Prompt=never" in /etc/update-manager/release-upgrades.
Error EnsureNoReleaseUpgradePrompt(sys::System& s);

// `existing` with its first "Prompt=" line replaced by "Prompt=never" (or the line
// appended); empty input becomes a whole default section.
std::string rewritePromptLine(std::string_view existing);

}  // namespace kdr::machine
