#include "cmd/kdr-install/version.h"

#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include <sstream>

namespace kdr::cmd {
namespace {

TEST(VersionRequest, OnlyTheVersionFlagWithOptionalVerbose) {
  struct Case {
    std::vector<std::string> args;
    VersionRequest want;
  } cases[] = {
      {{"--version"}, VersionRequest::Line},
      {{"--version", "--verbose"}, VersionRequest::Verbose},
      {{"--verbose", "--version"}, VersionRequest::Verbose},
      {{}, VersionRequest::None},
      {{"--verbose"}, VersionRequest::None},
      {{"--version", "--version"}, VersionRequest::None},
      {{"--version", "--verbose", "--verbose"}, VersionRequest::None},
      {{"--version", "--base-url", "https://b.test"}, VersionRequest::None},
      {{"check", "--version"}, VersionRequest::None},
  };
  for (const auto& c : cases) EXPECT_EQ(versionRequest(c.args), c.want) << testing::PrintToString(c.args);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Scripts read the first line whatever the form; the long form names the OpenSSL this was
// compiled against, the other libraries and the C library, one to a line.
TEST(PrintVersion, TheLineThenTheLibrariesBuiltIn) {
  std::ostringstream line, verbose;
  printVersion(line, false);
  printVersion(verbose, true);
  EXPECT_EQ(line.str(), versionLine() + "\n");
  EXPECT_TRUE(versionLine().starts_with("kdr-install v")) << versionLine();

  auto lines = linesOf(verbose.str());
  const std::vector<std::string> starts = {
      versionLine(), "OpenSSL " OPENSSL_VERSION_STR " ", "Boost 1.", "{fmt} ", "nlohmann-json 3.",
      "libstdc++ and libgcc of GCC ", "glibc 2.",
  };
  ASSERT_EQ(lines.size(), starts.size()) << verbose.str();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(starts[i])) << "line " << i << ": " << lines[i];
  }
}

}  // namespace
}  // namespace kdr::cmd
