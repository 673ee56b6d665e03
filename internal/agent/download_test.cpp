#include "internal/agent/download.h"

#include <gtest/gtest.h>

namespace kdr::agent {
namespace {

TEST(ParseAsset, TakesVersionAndArchFromTheLastTwoParts) {
  struct Case {
    const char* name;
    const char* version;
    const char* arch;
  } cases[] = {
      {"kdr-agent_1.4.2_amd64.deb", "1.4.2", "amd64"},
      {"kdr_agent_2.0.0_arm64.deb", "2.0.0", "arm64"},
      {"kdr-agent_1.0~rc1+git_aarch64.deb", "1.0~rc1+git", "aarch64"},
      {"a__.deb", "", ""},  // empty parts are kept and not validated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asset = ParseAsset(c.name);
    ASSERT_TRUE(asset) << asset.error().message();
    EXPECT_EQ(asset->version, c.version);
    EXPECT_EQ(asset->arch, c.arch);
  }
}

TEST(ParseAsset, RejectsOtherNames) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"agent_x.deb", "asset \"agent_x.deb\" is not <name>_<version>_<arch>.deb"},
      {"download", "asset \"download\" is not a .deb"},
      {"kdr-agent_1.4.2_amd64.DEB", "asset \"kdr-agent_1.4.2_amd64.DEB\" is not a .deb"},
      {".deb", "asset \".deb\" is not <name>_<version>_<arch>.deb"},
      {"", "asset \"\" is not a .deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asset = ParseAsset(c.name);
    ASSERT_FALSE(asset);
    EXPECT_EQ(asset.error().message(), c.message);
  }
}

TEST(NewDownloader, DropsEveryTrailingSlash) {
  EXPECT_EQ(NewDownloader("https://api.example.test//").baseURL, "https://api.example.test");
  EXPECT_EQ(NewDownloader("http://127.0.0.1:8080/api/").baseURL, "http://127.0.0.1:8080/api");
  EXPECT_FALSE(NewDownloader("x").Interactive);
}

}  // namespace
}  // namespace kdr::agent
