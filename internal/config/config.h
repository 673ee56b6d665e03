// Where the installer talks to: the backend's machine API and the admin console page shown
// while a machine waits for approval. Flags win over the environment, which wins over the
// built-in defaults below.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace kdr::config {

// The program version, fixed when the program is built.
extern const std::string_view Version;

// The architecture this executable was built for, in the Debian naming ("amd64", "arm64",
// ...): what the compiler generated code for, not what the running kernel reports.
extern const std::string_view BuildArch;

// Built-in service locations, used when neither a flag nor the environment names one.
inline constexpr std::string_view DefaultBaseURL = "https://api.korvane.example";
inline constexpr std::string_view DefaultAdminURL = "https://console.korvane.example/admin/machines";

struct Config {
  std::string BaseURL;   // the backend's machine API; endpoints are appended to it
  std::string AdminURL;  // the admin console page for approving machines
};

// An environment lookup: the variable's value, empty when it is unset.
using Getenv = std::function<std::string(const std::string&)>;

// The process environment as a Getenv.
std::string environment(const std::string& name);

// The first non-empty value, or "".
std::string firstNonEmpty(const std::vector<std::string>& vals);

// Resolves the URLs from the flags base-url and admin-url in `args`, then KDR_BASE_URL and
// KDR_ADMIN_URL, then the defaults. Flag parsing stops at the first non-flag argument.
// Parse errors and help requests are returned after the diagnostic and the usage listing
// have been written to `diag`.
Result<Config> Resolve(const std::vector<std::string>& args, const Getenv& getenv,
                       std::ostream& diag = std::cerr);

}  // namespace kdr::config
