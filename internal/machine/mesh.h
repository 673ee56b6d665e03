// Installation and configuration of the MeshCentral agent on the machine: the agent's own
// full installation, ownership by the management account, a HOME fix for its remote
// terminal and a systemd drop-in that runs the service as that account.
#pragma once

#include <functional>
#include <string>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// Runs the agent's full installation from the downloaded executable at the given path.
using MeshRunner = std::function<Error(const std::string& agentPath)>;

inline constexpr const char* kMeshInstallDir = "/usr/local/mesh_services/meshagent";
inline constexpr const char* kMeshDropInDir = "/etc/systemd/system/meshagent.service.d";
inline constexpr const char* kMeshDropIn = "/etc/systemd/system/meshagent.service.d/override.conf";

// Installs the agent and makes its service run as `user`. Unless `force`, an agent whose
// service is active and which is already configured for `user` is left alone.
Error EnsureMeshAgent(sys::System& s, const MeshRunner& run, const std::string& agentPath, bool force,
                      const std::string& homeDir, const std::string& user);

// True when the installation directory belongs to `user` and the drop-in exists.
Result<bool> meshAgentConfigured(sys::System& s, const std::string& user);

// Appends, once, a block to `homeDir`/.bashrc that sets HOME when a shell starts without it.
Error ensureHomeSelfHeal(sys::System& s, const std::string& user, const std::string& homeDir);

}  // namespace kdr::machine
