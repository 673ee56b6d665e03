// Download of the newest "kdr-agent" package for this machine from the backend. The
// package's version comes from the file name the backend gives the download.
#pragma once

#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/download/progress.h"

namespace kdr::agent {

struct DownloadResult {
  std::string Path;       // the stored package file
  std::string Version;    // from its name
  std::string AssetName;  // its name, without directory
};

struct Downloader {
  std::string baseURL;  // without trailing "/"

  // Stores the latest package for `arch` in `destDir` (which must exist), authenticated
  // with the machine's bearer credential, telling `progress` where the download stands.
  Result<DownloadResult> Download(Context& ctx, const std::string& credential, const std::string& arch,
                                  const std::string& destDir, const download::ProgressFn& progress = {}) const;
};

Downloader NewDownloader(std::string_view baseURL);

// The parts of a package name <name>_<version>_<arch>.deb that matter here.
struct Asset {
  std::string version;
  std::string arch;
};

Result<Asset> ParseAsset(std::string_view assetName);

}  // namespace kdr::agent
