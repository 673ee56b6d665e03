/*
 * Settles the two service URLs by layering: the environment or the built-in value becomes each
 * flag's default, and parsing the arguments then overwrites it. The build's version and
 * architecture are fixed here at compile time.
 */
#include "internal/config/config.h"

#include <cstdlib>

#include "common/base/version.h"
#include "internal/config/flags.h"

namespace kdr::config {

// The extern declaration in the header gives this constant external linkage; constexpr alone would
// keep it local to this file.
constexpr std::string_view Version = KDR_VERSION;

constexpr std::string_view BuildArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

std::string environment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string firstNonEmpty(const std::vector<std::string>& vals) {
  for (const auto& v : vals) {
    if (!v.empty()) return v;
  }
  return "";
}

Result<Config> Resolve(const std::vector<std::string>& args, const Getenv& getenv,
                       std::ostream& diag) {
  // The fallback is settled before parsing, so an explicitly empty flag stays empty and the usage
  // listing shows the environment's value.
  std::string base = firstNonEmpty({getenv("KDR_BASE_URL"), std::string(DefaultBaseURL)});
  std::string admin = firstNonEmpty({getenv("KDR_ADMIN_URL"), std::string(DefaultAdminURL)});

  Config cfg;
  FlagSet flags("kdr-install", diag);
  flags.String(&cfg.BaseURL, "base-url", base, "KDR backend API base URL");
  flags.String(&cfg.AdminURL, "admin-url", admin, "KDR frontend admin URL");
  if (Error err = flags.Parse(args)) return fail(err);
  return cfg;
}

}  // namespace kdr::config
