// Secrets kept out of what the check shows. A file holds a secret in the form its format
// writes: the credential file as JSON with <, > and & escaped, the Telegraf environment file
// quoted; each form is masked, not only the secret as it was decoded.
#pragma once

#include <string>
#include <vector>

namespace kdr::check {

class Mask {
 public:
  explicit Mask(const std::vector<std::string>& secrets);

  // `text` with every form of every secret replaced by "[REDACTED]".
  std::string operator()(std::string text) const;

 private:
  std::vector<std::string> forms_;  // longest first, so no shorter secret splits a longer one
};

}  // namespace kdr::check
