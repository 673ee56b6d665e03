// Package lists as a power cut leaves them beside their release files, and the names apt gives
// them.
#include "common/system/aptlists.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/fake_tools.h"

namespace kdr::sys {
namespace {

using testing::writeText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Two lower-case digits for each byte, zero-padded, so the 32 bytes of a SHA-256 give 64
// characters; a byte of 10 becomes "0a". Unpadded digits would make a shorter string that matches
// no hash.
std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A release file's hash lines for `files` (path on the server, content).
std::string hashField(const char* field, const std::vector<std::pair<std::string, std::string>>& files,
                      bool withHash = true) {
  // Each file's line starts with a space, which marks it as part of the field above it.
  std::string out = std::string(field) + "\n";
  for (const auto& [path, content] : files) {
    // The size is padded to eight places, so 3001 stands behind several spaces and the reader has
    // to skip runs of them. Without a hash, 32 zeros stand in the MD5 column, which match no
    // content, while the size stays right.
    out += fmt::format(" {} {:>8} {}\n", withHash ? sha256(content) : std::string(32, '0'), content.size(), path);
  }
  return out;
}

// Only the frame of a clear-signed text is real; the signature itself is made up, so verdicts on
// this text can rest on its form alone. `body` must end in a newline, or the signature's first
// line would not start on a line of its own. hashField ends every line with one.
std::string clearsigned(const std::string& body) {
  return "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n" + body +
         "-----BEGIN PGP SIGNATURE-----\n\niQIzBAEBCgAdFiEE\n=AbCd\n-----END PGP SIGNATURE-----\n";
}

TEST(ListFileName, QuotesAsAptDoes) {
  EXPECT_EQ(listFileName("main/binary-amd64/Packages"), "main_binary-amd64_Packages");
  // The underscore is quoted before slashes turn into underscores, so the one in "en_GB" stays
  // distinct from a directory separator.
  EXPECT_EQ(listFileName("main/i18n/Translation-en_GB"), "main_i18n_Translation-en%5fGB");
  EXPECT_EQ(listFileName("odd dir/~x=1"), "odd%20dir_%7ex%3d1");
  EXPECT_EQ(listFileName("Packages"), "Packages");
}

// One lists directory with what a cut leaves: each file's verdict from its release file.
TEST(BrokenLists, FindsWhatDoesNotMatchItsReleaseFile) {
  testing::OwnScratchDir lists;
  // brokenLists lists nothing in a directory that others can write, so every verdict expected
  // below would be absent there.
  if (!lists.trusted()) GTEST_SKIP() << lists.path << " lies below a directory others can write";
  // 3001 bytes with the newline, the size the reasons below quote.
  const std::string packages = std::string(3000, 'p') + "\n";
  const std::string translation = "Package: x\nDescription-en_GB: y\n";
  const std::string gz = "\x1f\x8b compressed";
  const std::string d = "deb.example.org_debian_dists_stable_";
  // This prefix begins with the whole of `d`, so a file of this release also fits the shorter one.
  // Matched to that release, it would be unnamed there and turn up as a suspect.
  const std::string u = "deb.example.org_debian_dists_stable_updates_";
  // The MD5Sum entry for the amd64 index is all zeros, yet that index must pass: its SHA256 entry
  // decides. The .xz form is named but has no file here, which is no finding either.
  writeText(lists.file(d + "InRelease"),
            clearsigned("Origin: Example\nSuite: stable\n" +
                        hashField("MD5Sum:", {{"main/binary-amd64/Packages", packages}}, false) +
                        hashField("SHA256:", {{"main/binary-amd64/Packages", packages},
                                              {"main/binary-amd64/Packages.xz", "xz"},
                                              {"main/binary-arm64/Packages", packages},
                                              {"contrib/binary-amd64/Packages", packages},
                                              {"non-free/binary-amd64/Packages", packages},
                                              {"main/i18n/Translation-en_GB", translation},
                                              {"main/dep11/Components-amd64.yml.gz", gz}})));
  writeText(lists.file(d + "main_binary-amd64_Packages"), packages);                    // whole
  writeText(lists.file(d + "main_binary-arm64_Packages"), "");                          // never flushed
  writeText(lists.file(d + "contrib_binary-amd64_Packages"), packages.substr(0, 2048));  // cut short
  // As long as the real index, 3001 bytes, so that only the hash can tell them apart.
  writeText(lists.file(d + "non-free_binary-amd64_Packages"), std::string(3000, 'q') + "\n");
  // The release file spells this path with a plain underscore; the two meet only through
  // listFileName's quoting.
  writeText(lists.file(d + "main_i18n_Translation-en%5fGB"), translation);
  // Named in its compressed form and kept that way, so it is checked directly against its entry.
  writeText(lists.file(d + "main_dep11_Components-amd64.yml.gz"), gz);
  // No entry names an i386 index, so this one with content is only a suspect. The empty one on the
  // next line has no entry either, but is proven broken by its size alone.
  writeText(lists.file(d + "main_binary-i386_Packages.lz4"), "\x04\x22\x4d\x18 recompressed");
  writeText(lists.file(d + "main_binary-armhf_Packages.lz4"), "");
  // A release below the other's directory: its files are its own.
  writeText(lists.file(u + "InRelease"), clearsigned(hashField("SHA256:", {{"main/binary-amd64/Packages", "u\n"}})));
  writeText(lists.file(u + "main_binary-amd64_Packages"), "u\n");
  // An InRelease cut short: it and every index of its release.
  writeText(lists.file("cut.example_dists_x_InRelease"), clearsigned(hashField("SHA256:", {{"Packages", "c"}})).substr(0, 90));
  // The 90 characters kept above end halfway through this index's hash, so its entry is lost. The
  // index is reported because its release file is broken, whatever it holds itself.
  writeText(lists.file("cut.example_dists_x_Packages"), "c");
  // A release with a Release file and no InRelease, flat.
  writeText(lists.file("_srv_repo_._Release"), hashField("SHA256:", {{"Packages", "flat\n"}}));
  // A detached signature shares the release's prefix but is no index, and must not show up as a
  // suspect.
  writeText(lists.file("_srv_repo_._Release.gpg"), "sig");
  writeText(lists.file("_srv_repo_._Packages"), "fla");
  // What belongs to no release, and what is no regular file, is not looked at.
  writeText(lists.file("gone.example_dists_y_Packages"), "");
  writeText(lists.file("lock"), "");
  // It carries the release's prefix and no entry names it, so it would be a suspect if it counted
  // as a regular file.
  ASSERT_EQ(::symlink("/dev/null", lists.file(d + "main_binary-ppc64el_Packages").c_str()), 0);
  ASSERT_EQ(::mkdir(lists.file("partial").c_str(), 0700), 0);

  auto got = brokenLists(lists.path);
  ASSERT_TRUE(got) << got.error().message();
  // The match is exact in content but free in order: a file written above and not named here is
  // thereby expected to pass or to be left out.
  EXPECT_THAT(*got, UnorderedElementsAreArray(std::vector<BrokenList>{
                        {d + "main_binary-arm64_Packages", "empty, where its InRelease says 3001 bytes", true},
                        {d + "contrib_binary-amd64_Packages", "cut short: 2048 of the 3001 bytes its InRelease says", true},
                        {d + "non-free_binary-amd64_Packages", "its SHA-256 differs from the one its InRelease says", true},
                        {d + "main_binary-i386_Packages.lz4", "its InRelease says nothing to check it against", false},
                        {d + "main_binary-armhf_Packages.lz4", "empty, where a compressed list never is", true},
                        {"cut.example_dists_x_InRelease", "cut short or garbled at 90 bytes: no whole signed text", true},
                        {"cut.example_dists_x_Packages", "its InRelease is broken", true},
                        {"_srv_repo_._Packages", "cut short: 3 of the 5 bytes its Release file says", true},
                    }));
}

TEST(BrokenLists, ReleaseFilesThatAreNotWhole) {
  testing::OwnScratchDir lists;
  if (!lists.trusted()) GTEST_SKIP() << lists.path << " lies below a directory others can write";
  const std::string whole = clearsigned(hashField("SHA256:", {{"Packages", "x\n"}}));
  struct Case {
    std::string inRelease;
    std::string reason;
  };
  // Cutting 40 characters removes the 28 of the END line and reaches into the signature's data.
  // The last case has an intact end but ten characters ahead of the signed text, so a look at the
  // end alone would accept it.
  for (const Case& c : {
           Case{"", "empty"},
           Case{whole.substr(0, whole.size() - 40), fmt::format("cut short or garbled at {} bytes: no whole signed text",
                                                                 whole.size() - 40)},
           Case{"Origin: x\n" + whole, fmt::format("cut short or garbled at {} bytes: no whole signed text",
                                                   whole.size() + 10)},
       }) {
    SCOPED_TRACE(c.reason);
    writeText(lists.file("r_InRelease"), c.inRelease);
    // The index matches its entry in `whole` in every round, so its verdict comes from the release
    // file alone.
    writeText(lists.file("r_Packages"), "x\n");
    auto got = brokenLists(lists.path);
    ASSERT_TRUE(got) << got.error().message();
    // Here the order counts too: the release file comes before its index.
    EXPECT_THAT(*got, ElementsAre(BrokenList{"r_InRelease", c.reason, true},
                                  BrokenList{"r_Packages", "its InRelease is broken", true}));
  }
  // The same index beside the whole release file gives no finding, which shows that the cases
  // above failed for the InRelease only.
  writeText(lists.file("r_InRelease"), whole);
  EXPECT_THAT(brokenLists(lists.path).value(), IsEmpty());
}

// Only root's lists are root's to judge; nothing there, nothing to do.
TEST(BrokenLists, LooksNowhereElse) {
  testing::ScratchDir shared;  // below /tmp, which anyone can write
  // An empty InRelease is reported in a directory that is looked at, so an empty result here means
  // the directory was passed over.
  writeText(shared.file("r_InRelease"), "");
  writeText(shared.file("r_Packages"), "");
  EXPECT_THAT(brokenLists(shared.path).value(), IsEmpty());
  // A directory that does not exist gives an empty list, not an error.
  EXPECT_THAT(brokenLists(shared.file("missing")).value(), IsEmpty());
}

}  // namespace
}  // namespace kdr::sys
