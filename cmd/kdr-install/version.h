// `kdr-install --version`: one line naming the version and the architecture built for, which
// scripts read; with --verbose, the libraries built into the executable, so that an operator
// can tell which releases an advisory concerns without the release files.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kdr::cmd {

inline constexpr std::string_view VersionFlag = "--version";
inline constexpr std::string_view VerboseFlag = "--verbose";

enum class VersionRequest { None, Line, Verbose };

// What the arguments ask for: "--version" alone a line, "--version --verbose" (either order)
// the long form; anything else is no version request.
VersionRequest versionRequest(const std::vector<std::string>& args);

// "kdr-install v0.12.0 (linux/amd64)".
std::string versionLine();

// The version line, then with `verbose` one line per library built in, then the C library of
// this machine, which the executable loads.
void printVersion(std::ostream& out, bool verbose);

}  // namespace kdr::cmd
