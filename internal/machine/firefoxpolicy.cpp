/*
 * Holds the Firefox policy as a fixed JSON text and writes it out whole after making its
 * directory, replacing any policy file already there.
 */
#include "internal/machine/firefoxpolicy.h"

#include <string>

namespace kdr::machine {

// The raw string starts at the brace, and the line break before its closing delimiter gives the
// file its final newline.
const std::string_view firefoxKioskPolicy = R"({
  "policies": {
    "OverrideFirstRunPage": "",
    "OverridePostUpdatePage": "",
    "PasswordManagerEnabled": false,
    "DisableFirefoxAccounts": true,
    "DisableFirefoxStudies": true,
    "DisableTelemetry": true,
    "DisablePocket": true,
    "DontCheckDefaultBrowser": true,
    "UserMessaging": {
      "WhatsNew": false,
      "ExtensionRecommendations": false,
      "FeatureRecommendations": false,
      "UrlbarInterventions": false,
      "MoreFromMozilla": false,
      "Locked": true
    }
  }
}
)";

Error EnsureFirefoxKioskPolicy(sys::System& s) {
  if (Error e = s.Mkdir("/etc/firefox/policies", 0755, "")) return e;
  return s.WriteFile("/etc/firefox/policies/policies.json", std::string(firefoxKioskPolicy), 0644, "");
}

}  // namespace kdr::machine
