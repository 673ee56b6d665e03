/*
 * Picks the release package for an architecture, downloads it and hands out its path only if its
 * hash matches the pinned one. parseDigests turns the embedded digest list into pinnedAssets,
 * NewFetcher pairs that table with the base URL, and Download looks up the entry, fetches the file
 * and passes it to verifyChecksum.
 */
#include "internal/rustdesk/fetch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/base/text.h"
#include "common/download/fetch.h"
#include "internal/rustdesk/pinned.inc"  // kReleaseBaseURL, kPinnedDigests

namespace kdr::rustdesk {

namespace {

// Uppercase hex is refused because verifyChecksum compares text and produces lowercase.
bool isDigest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Call it right after the failure, before another call can change errno. The first letter is
// lowered so the text fits after a colon.
std::string errnoText() {
  std::string text = std::strerror(errno);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

const std::map<std::string, AssetInfo> pinnedAssets = parseDigests(kPinnedDigests);

Fetcher NewFetcher() { return Fetcher{kReleaseBaseURL, pinnedAssets}; }

std::string assetFileName(const AssetInfo& asset) {
  return fmt::format("rustdesk-{}-{}.deb", kVersion, asset.Suffix);
}

std::map<std::string, AssetInfo> parseDigests(std::string_view text) {
  std::map<std::string, AssetInfo> assets = {{"amd64", {"x86_64", ""}}, {"aarch64", {"aarch64", ""}}};
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string digest, name;
    // Blank or malformed lines are skipped without an error, which leaves that digest empty and
    // makes Download refuse the architecture.
    if (!(fields >> digest >> name) || !isDigest(digest)) continue;
    if (name.starts_with('*')) name.erase(0, 1);  // sha256sum's binary-mode marker
    for (auto& [arch, asset] : assets) {
      // If a file is listed twice, the later line wins.
      if (name == assetFileName(asset)) asset.SHA256 = digest;
    }
  }
  return assets;
}

Result<std::string> Fetcher::Download(Context& ctx, const std::string& arch, const std::string& destDir,
                                     const download::ProgressFn& progress) const {
  auto it = Assets.find(arch);
  if (it == Assets.end()) return fail(errorf("rustdesk: unsupported arch {}", quote(arch)));
  const AssetInfo& asset = it->second;
  std::string name = assetFileName(asset);
  // Without a pinned digest there is nothing to verify against: refuse rather than install
  // an unchecked package.
  if (!isDigest(asset.SHA256)) return fail(errorf("rustdesk: no pinned sha256 digest for {}", name));

  download::Options opts;
  opts.URL = BaseURL + name;
  opts.Dest = destDir;
  opts.ShowProgress = progress;
  auto got = download::Fetch(ctx, std::move(opts));
  if (!got) return fail(got.error());

  if (Error err = verifyChecksum(got->Path, asset.SHA256)) {
    ::unlink(got->Path.c_str());  // a failed removal changes nothing about the answer
    return fail(errorf("rustdesk .deb failed verification: {}", err));
  }
  return got->Path;
}

Error verifyChecksum(const std::string& path, const std::string& wantHex) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return errorf("reading {} for checksum verification: {}", path,
                  Error::New(fmt::format("open {}: {}", path, errnoText())));
  }
  // The unique_ptr frees the context on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256: cannot initialise digest");
  }
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and ends the loop, but its bytes still count: 100000
    // bytes arrive as 65536 and then 34464.
    if (in.gcount() > 0) EVP_DigestUpdate(md.get(), buf, static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also stops the loop, so only bad() signals a real read error.
  if (in.bad()) {
    return errorf("reading {} for checksum verification: {}", path,
                  Error::New(fmt::format("read {}: {}", path, errnoText())));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  std::string got;
  // Two digits per byte keep leading zeros: 10 becomes "0a", and 32 bytes give 64 characters.
  for (unsigned int i = 0; i < len; ++i) got += fmt::format("{:02x}", sum[i]);
  if (got != wantHex) return errorf("sha256 mismatch: got {}, want {}", got, wantHex);
  return {};
}

}  // namespace kdr::rustdesk
