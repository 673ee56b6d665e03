/*
 * Installs the agent through a caller-supplied runner, then hands its files and its service to one
 * account. Whether an unforced call has work to do is read from the machine itself: service state,
 * directory owner and drop-in. The steps run in a fixed order, and the first error ends the call
 * with the earlier steps left in place.
 */
#include "internal/machine/mesh.h"

#include <fmt/format.h>

namespace kdr::machine {

namespace {

// Must stay identical to the comment line inside the block below: later runs search for it, and a
// mismatch would append the block again each time.
const char* const kSelfHealMarker =
    "# kdr-install: self-heal $HOME (meshagent Remote Terminal spawns without it)";

// The agent's remote terminal starts shells without HOME; this restores it from passwd.
const char* const kSelfHealBlock =
    "\n"
    "# kdr-install: self-heal $HOME (meshagent Remote Terminal spawns without it)\n"
    "if [ -z \"$HOME\" ]; then\n"
    "    export HOME=\"$(getent passwd \"$(whoami)\" | cut -d: -f6)\"\n"
    "fi\n";

Error chownIfPresent(sys::System& s, const std::string& path, const std::string& user) {
  auto exists = s.FileExists(path);
  if (!exists) return exists.error();
  if (!*exists) return {};
  return s.Chown(path, user);
}

}  // namespace

Error EnsureMeshAgent(sys::System& s, const MeshRunner& run, const std::string& agentPath, bool force,
                      const std::string& homeDir, const std::string& user) {
  if (!force) {
    auto active = s.ServiceActive("meshagent");
    if (!active) return active.error();
    if (*active) {
      auto configured = meshAgentConfigured(s, user);
      if (!configured) return configured.error();
      if (*configured) return {};
    }
  }

  if (Error err = run(agentPath)) return err;

  // Ownership is set after the runner, which may have just created these paths. The directory is
  // required; the files in it may be absent.
  if (Error err = s.Chown(kMeshInstallDir, user)) return err;
  for (const char* name : {"meshagent", "meshagent.db", "meshagent.msh"}) {
    if (Error err = chownIfPresent(s, fmt::format("{}/{}", kMeshInstallDir, name), user)) return err;
  }

  if (Error err = ensureHomeSelfHeal(s, user, homeDir)) return err;

  if (Error err = s.Mkdir(kMeshDropInDir, 0755, "root")) return err;
  std::string dropIn = fmt::format("[Service]\nWorkingDirectory={}\nEnvironment=HOME={}\nUser={}\nGroup={}\n",
                                   homeDir, homeDir, user, user);
  if (Error err = s.WriteFile(kMeshDropIn, dropIn, 0644, "root")) return err;

  // systemd sees a changed drop-in only after a reload, and a running service takes on its new
  // user and HOME only when restarted.
  if (Error err = s.DaemonReload()) return err;
  if (Error err = s.RestartService("meshagent")) return err;
  if (Error err = s.EnableService("meshagent")) return err;

  auto active = s.ServiceActive("meshagent");
  if (!active) return active.error();
  if (!*active) return Error::New("meshagent service did not become active after install");
  return {};
}

Result<bool> meshAgentConfigured(sys::System& s, const std::string& user) {
  auto owner = s.Owner(kMeshInstallDir);
  if (!owner) return fail(owner.error());
  auto dropIn = s.FileExists(kMeshDropIn);
  if (!dropIn) return fail(dropIn.error());
  return *owner == user && *dropIn;
}

Error ensureHomeSelfHeal(sys::System& s, const std::string& user, const std::string& homeDir) {
  std::string path = homeDir + "/.bashrc";
  // ReadFile treats a missing file as an error; a missing .bashrc is simply empty here.
  auto exists = s.FileExists(path);
  if (!exists) return exists.error();
  std::string content;
  if (*exists) {
    auto read = s.ReadFile(path);
    if (!read) return read.error();
    content = std::move(*read);
  }
  if (content.find(kSelfHealMarker) != std::string::npos) return {};
  // The block starts with a newline, so it begins on a fresh line even when the file ends without
  // one.
  return s.WriteFile(path, content + kSelfHealBlock, 0644, user);
}

}  // namespace kdr::machine
