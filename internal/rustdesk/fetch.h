// Download of the pinned RustDesk release package for this machine's architecture,
// verified against its pinned SHA-256 digest before anything installs it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/download/progress.h"

namespace kdr::rustdesk {

inline constexpr std::string_view kVersion = "1.4.8";

// One pinned release file.
struct AssetInfo {
  std::string Suffix;  // architecture word in the file name
  std::string SHA256;  // 64 lowercase hex digits; empty when the build pinned none
};

// Keyed by the installer's architecture name ("amd64", "aarch64"), built from the digest
// file embedded at build time.
extern const std::map<std::string, AssetInfo> pinnedAssets;

struct Fetcher {
  std::string BaseURL;  // release-download location, ending in "/"
  std::map<std::string, AssetInfo> Assets;

  // Downloads the package for `arch` into `destDir` and returns its path once verified; a
  // file that fails verification is deleted. `progress` is told where the download stands.
  Result<std::string> Download(Context& ctx, const std::string& arch, const std::string& destDir,
                               const download::ProgressFn& progress = {}) const;
};

Fetcher NewFetcher();

// "rustdesk-1.4.8-<suffix>.deb".
std::string assetFileName(const AssetInfo& asset);

// Reads digests in sha256sum format ("<hex>  <file name>") into the two pinned entries; an
// architecture whose file is not listed keeps an empty digest.
std::map<std::string, AssetInfo> parseDigests(std::string_view text);

// Compares the file's SHA-256, as lowercase hex, with `wantHex`.
Error verifyChecksum(const std::string& path, const std::string& wantHex);

}  // namespace kdr::rustdesk
