/*
 * Checks the pinned package digests, the parser that reads such digests from text, the checksum
 * test of a file and the download that joins them. The first tests need no server: they use text,
 * small temporary files, or calls that must fail before a request goes out. The ReleaseDownload
 * fixture then serves two three-byte packages from a local mock backend, so a download runs from
 * request through digest check to the final file. Error texts are compared whole, so rewording one
 * breaks its test.
 */
#include "internal/rustdesk/fetch.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/mock-backend/launcher.h"

namespace kdr::rustdesk {
namespace {

using ::testing::HasSubstr;

// The digest of exactly the three bytes "abc": the files below are written without a line break,
// since one more byte would change it.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The process id keeps parallel runs apart, as an unseeded rand() repeats its sequence in each
// run. The caller removes the file.
std::string tempFile(const std::string& content) {
  std::string path = ::testing::TempDir() + "rustdesk-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::rand()) + ".deb";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller hashes it.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(PinnedAssets, CoverBothArchitecturesWithTheirFileNames) {
  ASSERT_EQ(pinnedAssets.size(), 2u);
  EXPECT_EQ(assetFileName(pinnedAssets.at("amd64")), "rustdesk-1.4.8-x86_64.deb");
  EXPECT_EQ(assetFileName(pinnedAssets.at("aarch64")), "rustdesk-1.4.8-aarch64.deb");
  EXPECT_FALSE(pinnedAssets.contains("arm64"));  // the dpkg name is not a key
  for (const auto& [arch, asset] : pinnedAssets) EXPECT_EQ(asset.SHA256.size(), 64u) << arch;

  Fetcher f = NewFetcher();
  EXPECT_TRUE(f.BaseURL.ends_with("/rustdesk/rustdesk/releases/download/1.4.8/"));
  EXPECT_EQ(f.Assets.size(), 2u);
}

TEST(PinnedAssets, DigestFileParsing) {
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    const char* name;
    std::string text;
    std::string amd64, aarch64;
  } cases[] = {
      {"both", a + "  rustdesk-1.4.8-x86_64.deb\n" + b + "  rustdesk-1.4.8-aarch64.deb\n", a, b},
      {"binary marker, no final newline", a + " *rustdesk-1.4.8-x86_64.deb", a, ""},
      {"other version ignored", a + "  rustdesk-1.4.7-x86_64.deb\n", "", ""},
      {"upper-case digest ignored", std::string(64, 'A') + "  rustdesk-1.4.8-x86_64.deb\n", "", ""},
      {"short digest ignored", "abc  rustdesk-1.4.8-aarch64.deb\n", "", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto assets = parseDigests(c.text);
    // Both entries exist even for empty text, an empty digest marking a missing one. The size
    // comes first because operator[] below would add an absent key.
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets["amd64"].SHA256, c.amd64);
    EXPECT_EQ(assets["aarch64"].SHA256, c.aarch64);
  }
}

TEST(VerifyChecksum, ComparesLowerCaseHexExactly) {
  std::string abc = tempFile("abc");
  std::string empty = tempFile("");
  // An Error is true when it holds a failure, so false means the digests agree.
  EXPECT_FALSE(verifyChecksum(abc, kAbc));
  EXPECT_FALSE(verifyChecksum(empty, kEmpty));

  Error err = verifyChecksum(abc, kEmpty);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "sha256 mismatch: got " + kAbc + ", want " + kEmpty);

  std::string upper = kAbc;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(verifyChecksum(abc, upper));

  ::unlink(abc.c_str());
  ::unlink(empty.c_str());
}

TEST(VerifyChecksum, UnreadableFileNamesThePath) {
  std::string path = ::testing::TempDir() + "no-such-rustdesk.deb";
  Error err = verifyChecksum(path, kAbc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "reading " + path + " for checksum verification: open " + path +
                               ": no such file or directory");
}

TEST(Download, RefusesUnknownArchitectureAndMissingDigestBeforeAnyRequest) {
  // Port 1 on loopback refuses connections: reaching the network would end in a
  // transport error after retries, not in these messages.
  Fetcher f{"http://127.0.0.1:1/", parseDigests(std::string(64, 'a') + "  rustdesk-1.4.8-x86_64.deb\n")};
  Context ctx;

  auto arm = f.Download(ctx, "arm64", ::testing::TempDir());
  ASSERT_FALSE(arm);
  EXPECT_EQ(arm.error().message(), "rustdesk: unsupported arch \"arm64\"");

  // Unlike "arm64", this key is known, but the digest text names only the x86_64 file, so its
  // digest is empty.
  auto unpinned = f.Download(ctx, "aarch64", ::testing::TempDir());
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().message(), "rustdesk: no pinned sha256 digest for rustdesk-1.4.8-aarch64.deb");
}

namespace fs = std::filesystem;

// A mock release location with both packages, whose digests are those of "abc".
struct ReleaseDownload : ::testing::Test {
  fs::path files, dest;
  std::unique_ptr<mock::MockBackend> backend;
  Context ctx;
  Fetcher fetcher;

  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "rustdesk-fetch-XXXXXX").string();
    fs::path root = ::mkdtemp(tmpl.data());
    files = root / "files";
    dest = root / "rustdesk";
    fs::create_directories(files);
    fs::create_directories(dest);
    std::ofstream(files / "rustdesk-1.4.8-x86_64.deb") << "abc";
    std::ofstream(files / "rustdesk-1.4.8-aarch64.deb") << "abc";
    auto b = mock::startServing(files.string());
    // A failed assertion leaves SetUp and skips the test body, but TearDown still runs; `files` is
    // already set for it.
    ASSERT_TRUE(b) << b.error().message();
    backend = std::move(*b);
    fetcher = Fetcher{backend->url() + "/rustdesk/rustdesk/releases/download/1.4.8/",
                      parseDigests(kAbc + "  rustdesk-1.4.8-x86_64.deb\n" + kAbc + "  rustdesk-1.4.8-aarch64.deb\n")};
  }
  // The parent of `files` is the temporary root, so `dest` and any downloaded package go with it.
  void TearDown() override { fs::remove_all(files.parent_path()); }
};

TEST_F(ReleaseDownload, FetchesThePackageOfTheArchitecture) {
  for (auto [arch, name] : {std::pair{"amd64", "rustdesk-1.4.8-x86_64.deb"}, {"aarch64", "rustdesk-1.4.8-aarch64.deb"}}) {
    SCOPED_TRACE(arch);
    auto path = fetcher.Download(ctx, arch, dest.string());
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, (dest / name).string());
  }
}

TEST_F(ReleaseDownload, PackageWithAnotherDigestIsDeleted) {
  // The server still sends "abc"; only the expected digest changes, so the transfer succeeds and
  // the check after it fails.
  fetcher.Assets["amd64"].SHA256 = kEmpty;
  auto path = fetcher.Download(ctx, "amd64", dest.string());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "rustdesk .deb failed verification: sha256 mismatch: got " + kAbc + ", want " + kEmpty);
  EXPECT_FALSE(fs::exists(dest / "rustdesk-1.4.8-x86_64.deb"));
}

}  // namespace
}  // namespace kdr::rustdesk
