/*
 * Tests the package download from the request to the version read from the file name. ParseAsset
 * and NewDownloader are checked on plain strings, while the PackageDownload tests talk to a mock
 * backend that serves two small files from a temporary directory. Each of those tests has to call
 * start() itself, with the backend options it needs, before it uses `backend`. The backend's
 * request log shows what was really asked for.
 */
#include "internal/agent/download.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/mock-backend/launcher.h"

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

// The suffix is checked first and with its case, so ".DEB" fails there. ".deb" passes that check
// but leaves an empty base, which splits into a single part, fewer than the three needed.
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
  // Only slashes at the end go; the "//" after the scheme stays.
  EXPECT_EQ(NewDownloader("https://api.example.test//").baseURL, "https://api.example.test");
  EXPECT_EQ(NewDownloader("http://127.0.0.1:8080/api/").baseURL, "http://127.0.0.1:8080/api");
}

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A mock backend with one package per architecture, and an empty packages directory.
struct PackageDownload : ::testing::Test {
  fs::path files, dest;
  std::unique_ptr<mock::MockBackend> backend;
  Context ctx;

  void SetUp() override {
    // mkdtemp writes the name it chose over the six X's, so it needs a string that can be
    // modified.
    std::string tmpl = (fs::temp_directory_path() / "agent-download-XXXXXX").string();
    fs::path root = ::mkdtemp(tmpl.data());
    files = root / "files";
    dest = root / "packages";
    fs::create_directories(files);
    fs::create_directories(dest);
    std::ofstream(files / "kdr-agent_1.4.2_amd64.deb") << "amd64 package";
    std::ofstream(files / "kdr-agent_2.0.0_arm64.deb") << "arm64 package";
  }
  // The parent of `files` is the temporary root, so this removes `dest` with it.
  void TearDown() override { fs::remove_all(files.parent_path()); }

  void start(std::vector<std::string> extra = {}) {
    auto b = mock::startServing(files.string(), extra);
    // A failed ASSERT only returns from this helper, not from the test that called it.
    ASSERT_TRUE(b) << b.error().message();
    backend = std::move(*b);
  }

  std::string requests() { return mock::requestLog(*backend); }
};

TEST_F(PackageDownload, StoresTheLatestPackageUnderItsOwnName) {
  start();
  // The architecture goes into the query as given, and the backend picks the package: "aarch64" is
  // answered with the arm64 file. The version has to come from the name of the file received,
  // since the request only says "latest".
  struct Case {
    const char* arch;
    const char* asset;
    const char* version;
    const char* target;
  } cases[] = {
      {"amd64", "kdr-agent_1.4.2_amd64.deb", "1.4.2", "/machine/v1/packages/kdr-agent/download?arch=amd64&version=latest"},
      {"aarch64", "kdr-agent_2.0.0_arm64.deb", "2.0.0",
       "/machine/v1/packages/kdr-agent/download?arch=aarch64&version=latest"},
  };
  // Trailing slashes of the configured base do not reach the request path.
  Downloader d = NewDownloader(backend->url() + "//");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    auto got = d.Download(ctx, "mock-credential", c.arch, dest.string());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Path, (dest / c.asset).string());
    EXPECT_EQ(got->AssetName, c.asset);
    EXPECT_EQ(got->Version, c.version);
    // The closing quote is part of the text looked for, so a target with anything after
    // "version=latest" doesn't match.
    EXPECT_THAT(requests(), HasSubstr(std::string("\"target\":\"") + c.target + "\""));
  }

  // Again with the file in place: same answer.
  auto again = d.Download(ctx, "mock-credential", "amd64", dest.string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Version, "1.4.2");
  EXPECT_EQ(again->Path, (dest / "kdr-agent_1.4.2_amd64.deb").string());
}

TEST_F(PackageDownload, FailuresComeBackUnchanged) {
  // With this header off the response carries no file name. The last segment of the request path,
  // "download", is used instead, without the query, and ParseAsset rejects it.
  start({"--content-disposition", "off"});
  Downloader d = NewDownloader(backend->url());

  auto unauthorized = d.Download(ctx, "wrong", "amd64", dest.string());
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().message(), "download failed: server returned HTTP status 401");

  // Without a name from the server the file is called after the request path.
  auto unnamed = d.Download(ctx, "mock-credential", "amd64", dest.string());
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "asset \"download\" is not a .deb");
  // The error concerns the name only; the transfer had succeeded, and its file is still there.
  EXPECT_TRUE(fs::exists(dest / "download"));
}

}  // namespace
}  // namespace kdr::agent
