/*
 * Fills the embedded page template with the logo and writes the result to a fixed path.
 */
#include "internal/machine/waitingpage.h"

#include <openssl/evp.h>

#include "internal/machine/embedded.h"

namespace kdr::machine {

// Each started group of 3 bytes yields 4 characters: 4 bytes make 2 groups, so 8 characters plus
// the NUL.
std::string base64(std::string_view data) {
  // EVP_EncodeBlock also writes a terminating NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  // The count excludes the NUL, so this cuts it off.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string waitingPage() {
  constexpr std::string_view placeholder = "{{LOGO_BASE64}}";
  std::string page(waitingPageTemplate());
  // Replaces the first placeholder only; a template without one stays unchanged.
  if (std::size_t at = page.find(placeholder); at != std::string::npos) {
    page.replace(at, placeholder.size(), base64(kioskLogoJpeg()));
  }
  return page;
}

Error EnsureKioskWaitingPage(sys::System& s, const std::string& user) {
  return s.WriteFile(std::string(waitingPagePath), waitingPage(), 0644, user);
}

}  // namespace kdr::machine
