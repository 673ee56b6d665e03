// System: every privileged operation the installer performs on the machine. Stages hold a
// reference and never touch the machine otherwise; ExecSystem is the real implementation
// and the tests use FakeSystem.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace kdr::sys {

// Permission bits of a file (at most 0777).
using Mode = std::uint32_t;

// Options of CreateUser.
struct UserOptions {
  std::string Home;         // empty: the system default
  std::string Shell;        // empty: the system default
  bool System = false;      // create a system account
  bool CreateHome = false;  // create the home directory
};

// The operations, in their documented (alphabetical) order.
class System {
 public:
  virtual ~System() = default;

  virtual Error AddUserToGroup(const std::string& usr, const std::string& group) = 0;
  virtual Error AptInstall(const std::vector<std::string>& pkgs) = 0;
  virtual Error AptRemove(const std::vector<std::string>& pkgs) = 0;
  virtual Error AptUpdate() = 0;
  virtual Error Chown(const std::string& path, const std::string& owner) = 0;
  virtual Error CreateUser(const std::string& name, const UserOptions& opts) = 0;
  virtual Error DaemonReload() = 0;
  virtual Result<std::vector<std::string>> DebServices(const std::string& deb) = 0;
  virtual Error EnableService(const std::string& name) = 0;
  virtual Result<bool> FileExists(const std::string& path) = 0;
  virtual Result<std::string> GetRustdeskID() = 0;
  virtual Result<bool> GroupExists(const std::string& name) = 0;
  virtual Error InstallDeb(const std::string& path) = 0;
  virtual Error InstallDebAllowDowngrades(const std::string& path) = 0;
  virtual Result<std::string> LoginShell(const std::string& name) = 0;
  virtual Error Mkdir(const std::string& path, Mode mode, const std::string& owner) = 0;
  virtual Result<std::string> Owner(const std::string& path) = 0;
  virtual Result<bool> PackageInstalled(const std::string& name) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  virtual Error ReloadService(const std::string& name) = 0;
  virtual Error RemoveFile(const std::string& path) = 0;
  virtual Error RemoveUserFromGroup(const std::string& usr, const std::string& group) = 0;
  virtual Error RestartService(const std::string& name) = 0;
  virtual Error RunMeshAgentInstall(const std::string& agentPath, long uid) = 0;
  virtual Result<bool> ServiceActive(const std::string& name) = 0;
  virtual Error SetCapabilities(const std::string& path, const std::string& caps) = 0;
  virtual Error SetHostname(const std::string& name) = 0;
  virtual Error SetLoginShell(const std::string& name, const std::string& shell) = 0;
  virtual Error SetPassword(const std::string& usr, const std::string& password) = 0;
  virtual Error SetRustdeskOption(const std::string& key, const std::string& value) = 0;
  virtual Error SetRustdeskPassword(const std::string& password) = 0;
  virtual Error StartService(const std::string& name) = 0;
  virtual Error StopService(const std::string& name) = 0;
  virtual Result<bool> UserExists(const std::string& name) = 0;
  virtual Result<bool> UserInGroup(const std::string& usr, const std::string& group) = 0;
  virtual Error ValidateSudoers(const std::string& content) = 0;
  virtual Error WriteFile(const std::string& path, const std::string& content, Mode mode,
                          const std::string& owner) = 0;
  virtual Error WriteFileOwnerGroup(const std::string& path, const std::string& content, Mode mode,
                                    const std::string& owner, const std::string& group) = 0;
};

}  // namespace kdr::sys
