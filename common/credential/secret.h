// Secret: a credential string that never shows its value in any printed form. The value
// leaves the program only through Reveal() and the JSON reader and writer.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kdr::credential {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The raw value, for the places where it must leave the program.
  const std::string& Reveal() const { return value_; }
  // The display form: always "[REDACTED]".
  std::string String() const { return std::string(redacted); }

  bool operator==(const Secret&) const = default;

  static constexpr std::string_view redacted = "[REDACTED]";

 private:
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& os, const Secret&) { return os << Secret::redacted; }

}  // namespace kdr::credential

template <>
struct fmt::formatter<kdr::credential::Secret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kdr::credential::Secret&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kdr::credential::Secret::redacted, ctx);
  }
};

// In JSON a Secret is the plain string it holds.
template <>
struct nlohmann::adl_serializer<kdr::credential::Secret> {
  static void to_json(nlohmann::json& j, const kdr::credential::Secret& s) { j = s.Reveal(); }
  static void from_json(const nlohmann::json& j, kdr::credential::Secret& s) {
    s = kdr::credential::Secret(j.get<std::string>());
  }
};
