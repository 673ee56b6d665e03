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

}  // namespace kdr::machine
