#include "internal/check/mask.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/base/text.h"
#include "common/credential/credential_file.h"

namespace kdr::check {
namespace {

constexpr std::string_view redacted = "[REDACTED]";

// A quoted form without its quotes: the secret as it stands inside a file.
std::string unquoted(const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); }

}  // namespace

Mask::Mask(const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    forms_.push_back(secret);
    // As JSON writes it (", \ and control characters escaped), as the credential file writes it
    // (< > & as well), and quoted as the Telegraf environment file holds it.
    forms_.push_back(unquoted(nlohmann::json(secret).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    if (auto json = credential::jsonString(secret)) forms_.push_back(unquoted(*json));
    forms_.push_back(unquoted(quote(secret)));
  }
  std::sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

std::string Mask::operator()(std::string text) const {
  for (const auto& form : forms_) {
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + redacted.size())) {
      text.replace(at, form.size(), redacted);
    }
  }
  return text;
}

}  // namespace kdr::check
