// Download of the MeshCentral agent and its settings file from the backend.
#pragma once

#include <string>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/download/fetch.h"

namespace kdr::mesh {

// The backend has no MeshCentral agent for this machine yet; compare by identity.
extern const Error ErrNoMesh;

struct FetchResult {
  std::string AgentPath;  // the agent executable
  std::string MshPath;    // its settings, beside it
};

struct Fetcher {
  int MaxRetries = 0;  // 0: the download's default

  // Downloads the agent (made executable) and its settings file into `destDir`, telling
  // `progress` where each download stands.
  Result<FetchResult> Fetch(Context& ctx, const std::string& backendURL, const std::string& arch,
                            const std::string& credential, const std::string& destDir,
                            const download::ProgressFn& progress = {}) const;

  // One authenticated download to the file `dest`; a 404, 502 or 503 becomes ErrNoMesh.
  Result<download::Result> fetchOne(Context& ctx, const std::string& url, const std::string& credential,
                                    const std::string& dest, const download::ProgressFn& progress = {}) const;
};

Fetcher NewFetcher();

}  // namespace kdr::mesh
