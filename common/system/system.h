// System: every privileged operation the installer performs on the machine. Stages hold a
// reference and never touch the machine otherwise; ExecSystem is the real implementation
// and the tests use FakeSystem.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// Another process's hold on a package-management lock (see package_lock.h).
struct LockHolder {
  std::string lock;     // the lock file
  long pid = 0;         // 0 or less: not known (an open-file-description lock, another PID namespace)
  std::string command;  // the process's command name, escaped; empty when it could not be read

  bool operator==(const LockHolder&) const = default;
};

struct PackageLockWait;
struct SnapSeedWait;

// The operations, in their documented (alphabetical) order.
class System {
 public:
  virtual ~System() = default;

  virtual Error AddUserToGroup(const std::string& usr, const std::string& group) = 0;
  virtual Error AptInstall(const std::vector<std::string>& pkgs) = 0;
  virtual Error AptRemove(const std::vector<std::string>& pkgs) = 0;
  virtual Error AptUpdate() = 0;
  virtual Error Chown(const std::string& path, const std::string& owner) = 0;
  // Makes the home directory `home` of the existing account `name` as useradd --create-home
  // would have: for an account whose creation was cut short before its home was made.
  virtual Error CreateHome(const std::string& name, const std::string& home) = 0;
  virtual Error CreateUser(const std::string& name, const UserOptions& opts) = 0;
  virtual Error DaemonReload() = 0;
  virtual Result<std::vector<std::string>> DebServices(const std::string& deb) = 0;
  // `dpkg --configure -a`: completes what an interrupted dpkg left unpacked or half-configured,
  // keeping existing configuration files.
  virtual Error DpkgConfigurePending() = 0;
  // Whether dpkg was interrupted: its journal holds entries that no running dpkg is writing.
  virtual Result<bool> DpkgInterrupted() = 0;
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
  // The first package-management lock another process holds, or none.
  virtual Result<std::optional<LockHolder>> PackageLockHolder() = 0;
  // A regular file's content, read as readEntry reads it (readfile.h): a link at `path`, a
  // fifo, a device or a file larger than 1 MiB is refused, never read.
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
  // Returns once snapd has finished seeding the system (see snap.h).
  virtual Error WaitSnapSeeded() = 0;
  virtual Error WriteFile(const std::string& path, const std::string& content, Mode mode,
                          const std::string& owner) = 0;
  virtual Error WriteFileOwnerGroup(const std::string& path, const std::string& content, Mode mode,
                                    const std::string& owner, const std::string& group) = 0;
};

// The real machine: each operation runs one of the distribution's tools or calls into the
// file system and the user database. With an elevation prefix (a command line such as
// {"sudo", "-n"}) every changing command and file write runs through that prefix; without one
// the process is expected to be root and does the work itself.
class ExecSystem : public System {
 public:
  explicit ExecSystem(std::vector<std::string> elevate = {});

  // A program and its arguments, ready to start.
  struct Command {
    std::string program;
    std::vector<std::string> args;
  };
  // The command line for `name args`: unchanged without a prefix; with one, the prefix, then
  // "env DEBIAN_FRONTEND=noninteractive", `name` and `args`.
  Command command(const std::string& name, const std::vector<std::string>& args) const;
  // Runs `name args` (through the prefix) with DEBIAN_FRONTEND=noninteractive and `in` (or
  // nothing) on standard input; a failure reports the command and the end of its output.
  Error runStdin(const std::optional<std::string>& in, const std::string& name,
                 const std::vector<std::string>& args) const;
  Error run(const std::string& name, const std::vector<std::string>& args) const;

  // Makes every operation that takes the package-management locks (apt-get, dpkg) first wait
  // while another process holds one, as `wait` says; without it they start at once and
  // apt-get's own lock timeout is all the waiting there is.
  void waitForPackageLocks(PackageLockWait* wait) { lockWait = wait; }
  // Makes WaitSnapSeeded wait as `wait` says; without it, it waits as a default SnapSeedWait
  // does, silently.
  void waitForSnapSeeding(SnapSeedWait* wait) { seedWait = wait; }

  Error AddUserToGroup(const std::string& usr, const std::string& group) override;
  Error AptInstall(const std::vector<std::string>& pkgs) override;
  Error AptRemove(const std::vector<std::string>& pkgs) override;
  Error AptUpdate() override;
  Error Chown(const std::string& path, const std::string& owner) override;
  Error CreateHome(const std::string& name, const std::string& home) override;
  Error CreateUser(const std::string& name, const UserOptions& opts) override;
  Error DaemonReload() override;
  Result<std::vector<std::string>> DebServices(const std::string& deb) override;
  Error DpkgConfigurePending() override;
  Result<bool> DpkgInterrupted() override;
  Error EnableService(const std::string& name) override;
  Result<bool> FileExists(const std::string& path) override;
  Result<std::string> GetRustdeskID() override;
  Result<bool> GroupExists(const std::string& name) override;
  Error InstallDeb(const std::string& path) override;
  Error InstallDebAllowDowngrades(const std::string& path) override;
  Result<std::string> LoginShell(const std::string& name) override;
  Error Mkdir(const std::string& path, Mode mode, const std::string& owner) override;
  Result<std::string> Owner(const std::string& path) override;
  Result<bool> PackageInstalled(const std::string& name) override;
  Result<std::optional<LockHolder>> PackageLockHolder() override;
  Result<std::string> ReadFile(const std::string& path) override;
  Error ReloadService(const std::string& name) override;
  Error RemoveFile(const std::string& path) override;
  Error RemoveUserFromGroup(const std::string& usr, const std::string& group) override;
  Error RestartService(const std::string& name) override;
  Error RunMeshAgentInstall(const std::string& agentPath, long uid) override;
  Result<bool> ServiceActive(const std::string& name) override;
  Error SetCapabilities(const std::string& path, const std::string& caps) override;
  Error SetHostname(const std::string& name) override;
  Error SetLoginShell(const std::string& name, const std::string& shell) override;
  Error SetPassword(const std::string& usr, const std::string& password) override;
  Error SetRustdeskOption(const std::string& key, const std::string& value) override;
  Error SetRustdeskPassword(const std::string& password) override;
  Error StartService(const std::string& name) override;
  Error StopService(const std::string& name) override;
  Result<bool> UserExists(const std::string& name) override;
  Result<bool> UserInGroup(const std::string& usr, const std::string& group) override;
  Error ValidateSudoers(const std::string& content) override;
  Error WaitSnapSeeded() override;
  Error WriteFile(const std::string& path, const std::string& content, Mode mode,
                  const std::string& owner) override;
  Error WriteFileOwnerGroup(const std::string& path, const std::string& content, Mode mode,
                            const std::string& owner, const std::string& group) override;

 private:
  Error elevatedWriteFile(const std::string& path, const std::string& content, Mode mode,
                          const std::string& owner, const std::string& group);

  // Waits for another package manager as set by waitForPackageLocks; success without one.
  Error awaitPackageLocks();

  std::vector<std::string> elevate;
  PackageLockWait* lockWait = nullptr;
  SnapSeedWait* seedWait = nullptr;
};

// The machine as this process sees it, with no elevation prefix: the installer runs as root.
std::unique_ptr<ExecSystem> New();

}  // namespace kdr::sys
