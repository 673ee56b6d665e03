/*
 * Fetches the latest agent package from the backend and works out its version. NewDownloader fixes
 * the base URL, and Download builds the request from it, leaves the transfer to download::Fetch
 * and passes the resulting file name to ParseAsset. The name is checked only after the file is
 * stored, so a name that doesn't parse gives an error while the file stays in the destination.
 */
#include "internal/agent/download.h"

#include <vector>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/download/fetch.h"
#include "common/http/http.h"

namespace kdr::agent {

Downloader NewDownloader(std::string_view baseURL) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  return Downloader{std::string(baseURL)};
}

Result<DownloadResult> Downloader::Download(Context& ctx, const std::string& credential,
                                            const std::string& arch, const std::string& destDir,
                                            const download::ProgressFn& progress) const {
  // Keys in sorted order, as a form encoder writes them.
  std::string query = fmt::format("arch={}&version=latest", http::queryEscape(arch));
  download::Options opts;
  opts.URL = fmt::format("{}/machine/v1/packages/{}/download?{}", baseURL, "kdr-agent", query);
  opts.Dest = destDir;
  // The credential travels only in this header, never in the URL that gets logged.
  opts.Header["Authorization"] = {"Bearer " + credential};
  opts.ShowProgress = progress;

  auto got = download::Fetch(ctx, std::move(opts));
  if (!got) return fail(got.error());
  auto asset = ParseAsset(got->Filename);
  if (!asset) return fail(asset.error());
  return DownloadResult{got->Path, asset->version, got->Filename};
}

Result<Asset> ParseAsset(std::string_view assetName) {
  if (!assetName.ends_with(".deb")) return fail(errorf("asset {} is not a .deb", quote(assetName)));
  std::string_view base = assetName.substr(0, assetName.size() - 4);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = base.find('_', start);
    // For the last part `end` is npos; the count is then far too large and substr cuts it at the
    // end of the string.
    parts.push_back(base.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() < 3) {
    return fail(errorf("asset {} is not <name>_<version>_<arch>.deb", quote(assetName)));
  }
  // Counting from the end lets the name itself contain "_": "kdr_agent_2.0.0_arm64" has four parts
  // and still gives "2.0.0" and "arm64".
  return Asset{std::string(parts[parts.size() - 2]), std::string(parts.back())};
}

}  // namespace kdr::agent
