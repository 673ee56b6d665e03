// GDM's login screen lists no accounts, wherever it shows (after the kiosk session ends, or on
// another virtual terminal): a customer at the keyboard learns no account names there.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// The login screen's settings; GDM compiles them into its own settings when it starts.
inline constexpr std::string_view greeterSettingsPath = "/etc/gdm3/greeter.dconf-defaults";

// Sets disable-user-list=true in the login screen's settings.
Error EnsureLoginScreenListsNoAccounts(sys::System& s);

// `existing` with every disable-user-list line of its [org/gnome/login-screen] sections set to
// true, or with the line added after the first such section's header, or the section added at
// the end. Everything else stays as it was.
std::string rewriteUserListLine(std::string_view existing);

}  // namespace kdr::machine
