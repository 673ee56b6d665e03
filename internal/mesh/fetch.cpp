/*
 * Downloads two files from the backend with a bearer credential: first the agent executable, then
 * its settings. Fetch fixes that order and hands each transfer to fetchOne, which also turns
 * download errors into the ones callers see. The first error ends the sequence, so when the
 * settings fail the agent is already on disk and executable.
 */
#include "internal/mesh/fetch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kdr::mesh {

const Error ErrNoMesh = Error::New("mesh agent not available");

Fetcher NewFetcher() { return Fetcher{}; }

Result<FetchResult> Fetcher::Fetch(Context& ctx, const std::string& backendURL, const std::string& arch,
                                   const std::string& credential, const std::string& destDir,
                                   const download::ProgressFn& progress) const {
  // The base URL is used as configured; the architecture is one of the two fixed names.
  std::string agentURL = fmt::format("{}/machine/v1/mesh-agent?arch={}", backendURL, arch);
  auto agent = fetchOne(ctx, agentURL, credential, destDir + "/meshagent", progress);
  if (!agent) return fail(agent.error());

  // The mode is set before the settings are requested, so an agent kept after a settings failure
  // can still be run.
  if (::chmod(agent->Path.c_str(), 0755) != 0) {
    std::string cause = std::strerror(errno);
    // Lower-cases the system's text to fit mid-sentence: "Permission denied" ends the message as
    // "permission denied".
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return fail(errorf("setting executable bit on mesh agent: {}",
                       Error::New(fmt::format("chmod {}: {}", agent->Path, cause))));
  }

  auto msh = fetchOne(ctx, backendURL + "/machine/v1/mesh-agent/settings", credential, destDir + "/meshagent.msh",
                      progress);
  if (!msh) return fail(msh.error());
  return FetchResult{agent->Path, msh->Path};
}

Result<download::Result> Fetcher::fetchOne(Context& ctx, const std::string& url, const std::string& credential,
                                           const std::string& dest, const download::ProgressFn& progress) const {
  download::Options opts;
  opts.URL = url;
  opts.Dest = dest;
  opts.Header["Authorization"] = {"Bearer " + credential};
  opts.ShowProgress = progress;
  opts.MaxRetries = MaxRetries;
  auto got = download::Fetch(ctx, std::move(opts));
  if (got) return got;

  // The backend answers these while MeshCentral is not provisioned for the machine.
  if (const auto* status = as<download::StatusError>(got.error())) {
    // The shared ErrNoMesh object is returned without the URL or status, so callers can match it
    // by identity.
    if (status->Code == 404 || status->Code == 502 || status->Code == 503) return fail(ErrNoMesh);
  }
  // Without a slash, find_last_of gives npos and adding 1 wraps to 0, which keeps the whole
  // string; "/tmp/x/meshagent.msh" gives "meshagent.msh".
  std::string name = dest.substr(dest.find_last_of('/') + 1);
  return fail(errorf("downloading {}: {}", name, got.error()));
}

}  // namespace kdr::mesh
