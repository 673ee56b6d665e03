#include "cmd/kdr-install/version.h"

#include <gnu/libc-version.h>
#include <openssl/crypto.h>

#include <boost/version.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"

// The Debian package and version the linked-in OpenSSL came from (CMake asks dpkg); empty
// where no package holds the library.
#ifndef KDR_OPENSSL_PACKAGE
#define KDR_OPENSSL_PACKAGE ""
#endif

namespace kdr::cmd {

VersionRequest versionRequest(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == VersionFlag) return VersionRequest::Line;
  if (args.size() == 2 && ((args[0] == VersionFlag && args[1] == VerboseFlag) ||
                           (args[0] == VerboseFlag && args[1] == VersionFlag))) {
    return VersionRequest::Verbose;
  }
  return VersionRequest::None;
}

std::string versionLine() { return fmt::format("kdr-install v{} (linux/{})", config::Version, config::BuildArch); }

void printVersion(std::ostream& out, bool verbose) {
  out << versionLine() << "\n";
  if (!verbose) return;
  // Distributions patch OpenSSL under the same upstream version: their advisories name the
  // package's own version.
  std::string_view package = KDR_OPENSSL_PACKAGE;
  out << OpenSSL_version(OPENSSL_VERSION);
  if (!package.empty()) out << " (Debian " << package << ")";
  out << "\n";
  out << fmt::format("Boost {}.{}.{}\n", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100);
  out << fmt::format("{{fmt}} {}.{}.{}\n", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100);
  out << fmt::format("nlohmann-json {}.{}.{}\n", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                     NLOHMANN_JSON_VERSION_PATCH);
  out << fmt::format("libstdc++ and libgcc of GCC {}\n", __VERSION__);
  out << fmt::format("glibc {} (this machine's, loaded at run time)\n", gnu_get_libc_version());
}

}  // namespace kdr::cmd
