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

// How the system clock stands with a time server, as `timedatectl show` says.
struct ClockState {
  bool canNTP = false;        // a time service is installed (CanNTP)
  bool ntp = false;           // ... and turned on (NTP; "NTP service: active")
  bool synchronized = false;  // the clock is synchronised with a time server (NTPSynchronized)

  bool operator==(const ClockState&) const = default;
};

struct PackageListRepair;
struct PolledWait;

// A process as the kernel shows it, as far as the kiosk account's step needs to know: whose it
// is, which groups it holds, and which session it belongs to.
struct Process {
  long pid = 0;
  long ppid = 0;
  std::string command;              // its command name, escaped: the process chose it
  bool ofUser = false;              // one of its user IDs is the account's
  std::vector<std::string> groups;  // its groups, primary and supplementary, by name (a group without one by number)
  bool loginOfUser = false;         // its login UID is the account's: it descends from a login of the account
  std::string unit;                 // its unit in the account's slice ("session-3.scope", "user@1000.service"), or empty
  long session = 0;                 // its session ID (the kernel's: a login's or a terminal's processes share one)

  bool operator==(const Process&) const = default;
};

// An account's processes, and the installer's own line of descent.
struct ProcessTable {
  long self = 0;               // the installer's process; 0: none (nothing is its own)
  bool startedByUser = false;  // sudo or pkexec that started the installer was called by the account
  // The account's processes, the installer's and its ancestors', once each. Processes that
  // have ended and wait for their parent (zombies) are not listed: they hold nothing.
  std::vector<Process> processes;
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
  // Makes the home directory `home` of the existing account `name` as useradd --create-home
  // would have: for an account whose creation was cut short before its home was made. `home`
  // is the one the user database names (HomeDir).
  virtual Error CreateHome(const std::string& name, const std::string& home) = 0;
  virtual Error CreateUser(const std::string& name, const UserOptions& opts) = 0;
  virtual Error DaemonReload() = 0;
  virtual Result<std::vector<std::string>> DebServices(const std::string& deb) = 0;
  // `dpkg --configure -a`: completes what an interrupted dpkg left unpacked or half-configured,
  // keeping existing configuration files.
  virtual Error DpkgConfigurePending() = 0;
  // Whether dpkg was interrupted: its journal holds entries that no running dpkg is writing.
  // Asked where a package operation follows, it first waits for another package manager as
  // the package operations do.
  virtual Result<bool> DpkgInterrupted() = 0;
  // Removes every cached sudo credential of `user` (`sudo -K` as that user), so that no terminal
  // of its gets a command without asking again.
  virtual Error DropSudoTimestamps(const std::string& user) = 0;
  virtual Error EnableService(const std::string& name) = 0;
  virtual Result<bool> FileExists(const std::string& path) = 0;
  virtual Result<std::string> GetRustdeskID() = 0;
  virtual Result<bool> GroupExists(const std::string& name) = 0;
  // The home directory the user database names for the account `name`.
  virtual Result<std::string> HomeDir(const std::string& name) = 0;
  virtual Error InstallDeb(const std::string& path) = 0;
  virtual Error InstallDebAllowDowngrades(const std::string& path) = 0;
  // The names of the entries of directory `path`, in no particular order.
  virtual Result<std::vector<std::string>> ListDirectory(const std::string& path) = 0;
  virtual Result<std::string> LoginShell(const std::string& name) = 0;
  virtual Error Mkdir(const std::string& path, Mode mode, const std::string& owner) = 0;
  virtual Result<std::string> Owner(const std::string& path) = 0;
  virtual Result<bool> PackageInstalled(const std::string& name) = 0;
  // The first package-management lock another process holds, or none.
  virtual Result<std::optional<LockHolder>> PackageLockHolder() = 0;
  // The processes of account `user`, and the installer's own with its ancestors.
  virtual Result<ProcessTable> Processes(const std::string& user) = 0;
  // A regular file's content, read as readFollowingRootLinks reads it (readfile.h): where
  // another account owns or can write the directory, a link at `path`, a fifo, a device or a
  // file larger than 1 MiB is refused, never read; root's own files in root's directories are
  // read whatever their size, a link there followed.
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
  // Sends `signal` to process `pid` if it still runs as `user`; one that has gone, or whose
  // number now belongs to another account's process, is left alone without error.
  virtual Error SignalProcess(const std::string& user, long pid, int signal) = 0;
  virtual Error StartService(const std::string& name) = 0;
  virtual Error StopService(const std::string& name) = 0;
  virtual Result<ClockState> TimeSync() = 0;
  // What sudo lets `user` run, as `sudo -l -U user` lists it: the entries that no later
  // entry denying everything ("(ALL : ALL) !ALL") overrides; empty when sudo grants nothing.
  virtual Result<std::vector<std::string>> SudoGrants(const std::string& user) = 0;
  // Ends logind session `id` (`loginctl terminate-session`), with every process in it.
  virtual Error TerminateSession(const std::string& id) = 0;
  // Ends every session of `user` and its service manager (`loginctl terminate-user`).
  virtual Error TerminateUser(const std::string& user) = 0;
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
  void waitForPackageLocks(PolledWait* wait) { lockWait = wait; }
  // Makes the apt-get operations mend package lists a cut left broken, as `repair` says
  // (aptlists.h): before the first one of the run, broken lists are removed and fetched again;
  // when an installation fails, the lists that cannot be checked go too, and it is tried once
  // more. Without it apt-get runs on whatever lists there are.
  void repairPackageLists(PackageListRepair* repair) { listRepair = repair; }
  // Makes WaitSnapSeeded wait as `wait` says; without it, it waits snapSeedBudget (snap.h),
  // silently.
  void waitForSnapSeeding(PolledWait* wait) { seedWait = wait; }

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
  Error DropSudoTimestamps(const std::string& user) override;
  Error EnableService(const std::string& name) override;
  Result<bool> FileExists(const std::string& path) override;
  Result<std::string> GetRustdeskID() override;
  Result<bool> GroupExists(const std::string& name) override;
  Result<std::string> HomeDir(const std::string& name) override;
  Error InstallDeb(const std::string& path) override;
  Error InstallDebAllowDowngrades(const std::string& path) override;
  Result<std::vector<std::string>> ListDirectory(const std::string& path) override;
  Result<std::string> LoginShell(const std::string& name) override;
  Error Mkdir(const std::string& path, Mode mode, const std::string& owner) override;
  Result<std::string> Owner(const std::string& path) override;
  Result<bool> PackageInstalled(const std::string& name) override;
  Result<std::optional<LockHolder>> PackageLockHolder() override;
  Result<ProcessTable> Processes(const std::string& user) override;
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
  Error SignalProcess(const std::string& user, long pid, int signal) override;
  Error StartService(const std::string& name) override;
  Error StopService(const std::string& name) override;
  Result<ClockState> TimeSync() override;
  Result<std::vector<std::string>> SudoGrants(const std::string& user) override;
  Error TerminateSession(const std::string& id) override;
  Error TerminateUser(const std::string& user) override;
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
  // What every apt-get operation does first: waits for the locks and, the first time in the
  // run, mends broken lists (refreshing them unless `refreshing` is the operation itself).
  Error beforeApt(bool refreshing);
  // Removes the broken lists, and with `suspects` those that cannot be checked; whether any.
  Result<bool> removeBrokenLists(bool suspects);
  // Runs an apt-get installation; when it fails where lists could be to blame, removes them,
  // refreshes and tries once more.
  Error aptInstalling(const std::vector<std::string>& args);

  std::vector<std::string> elevate;
  PolledWait* lockWait = nullptr;
  PackageListRepair* listRepair = nullptr;
  PolledWait* seedWait = nullptr;
};

// The machine as this process sees it, with no elevation prefix: the installer runs as root.
std::unique_ptr<ExecSystem> New();

}  // namespace kdr::sys
