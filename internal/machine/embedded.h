// Files the program carries as data (generated at build time from internal/machine/assets).
#pragma once

#include <string_view>

namespace kdr::machine {

// InfluxData's ASCII-armoured package-signing key.
std::string_view influxDataKey();
// The kiosk logo, a JPEG.
std::string_view kioskLogoJpeg();
// The kiosk waiting page with its one logo placeholder.
std::string_view waitingPageTemplate();
// The kiosk session's browser (a bash script) and the Firefox preferences and chrome style
// sheet it gives its profile.
std::string_view kioskBrowserScript();
std::string_view kioskFirefoxPrefs();
std::string_view kioskFirefoxChrome();
// The kiosk session's lockdown settings (a shell script).
std::string_view kioskLockdownScript();

}  // namespace kdr::machine
