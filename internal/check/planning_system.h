// A System that plans instead of changing the machine: questions go to the real machine,
// and every operation that would change something is recorded and answered as if it had been
// done. Later questions in the same check see the planned state, so a routine that installs a
// package and then asks for it, or writes a file and reads it back, goes on as in a real run.
// Operations that only refresh (package lists, service reloads) or cannot be compared (a
// password) are no change.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/system/system.h"
#include "internal/check/facts.h"
#include "internal/check/mask.h"

namespace kdr::check {

// One change a run would make.
struct Change {
  std::string what;  // "install package telegraf", "/etc/sudoers.d/korvane: mode 0644 → 0440"
  std::string diff;  // for a text file whose content differs: a short unified diff, or empty
};

class PlanningSystem : public sys::System {
 public:
  // `secrets`: texts that must never appear in a change or a diff, in any form (mask.h).
  PlanningSystem(sys::System& real, Facts& facts, const std::vector<std::string>& secrets);

  // The changes recorded since the last call.
  std::vector<Change> takeChanges();
  // Whether any change has been planned so far.
  bool planned() const { return planned_; }
  // `text` with the secrets masked, for whatever else the check shows.
  std::string masked(std::string text) const { return mask_(std::move(text)); }

  Error AddUserToGroup(const std::string& usr, const std::string& group) override;
  Error AptInstall(const std::vector<std::string>& pkgs) override;
  Error AptRemove(const std::vector<std::string>& pkgs) override;
  Error AptUpdate() override;
  Error Chown(const std::string& path, const std::string& owner) override;
  Error CreateHome(const std::string& name, const std::string& home) override;
  Error CreateUser(const std::string& name, const sys::UserOptions& opts) override;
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
  Error Mkdir(const std::string& path, sys::Mode mode, const std::string& owner) override;
  Result<std::string> Owner(const std::string& path) override;
  Result<bool> PackageInstalled(const std::string& name) override;
  Result<std::optional<sys::LockHolder>> PackageLockHolder() override;
  Result<sys::ProcessTable> Processes(const std::string& user) override;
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
  Result<sys::ClockState> TimeSync() override;
  Result<std::vector<std::string>> SudoGrants(const std::string& user) override;
  Error TerminateSession(const std::string& id) override;
  Error TerminateUser(const std::string& user) override;
  Result<bool> UserExists(const std::string& name) override;
  Result<bool> UserInGroup(const std::string& usr, const std::string& group) override;
  Error ValidateSudoers(const std::string& content) override;
  Error WaitSnapSeeded() override;
  Error WriteFile(const std::string& path, const std::string& content, sys::Mode mode,
                  const std::string& owner) override;
  Error WriteFileOwnerGroup(const std::string& path, const std::string& content, sys::Mode mode,
                            const std::string& owner, const std::string& group) override;

 private:
  // A path as the plan leaves it; a removed one has no value.
  struct Entry {
    bool dir = false;
    std::string content;
    sys::Mode mode = 0;
    std::string owner, group;
    // What stands at the path was not looked at: why, as the reader said ("is a fifo"), or
    // the refusal of a link on the way (`onTheWay`). Only an entry found on the machine.
    std::string refused;
    bool onTheWay = false;
  };
  // The entry at `path` as it is now: planned, or read from the machine.
  Result<std::optional<Entry>> current(const std::string& path, bool withContent);
  Result<std::string> groupOf(const std::string& owner, const std::string& group);
  // Plans `want` at `path`: a creation, or what differs from what is there now.
  Error planEntry(const std::string& path, const Entry& want);
  // Records a refused entry as a change (once per path), worded for what is wanted there.
  enum class Wanted { File, Directory, Owner };
  void recordRefused(const std::string& path, const Entry& was, Wanted wanted);
  // Records the real ReadFile's refusal to read `path`, if `err` is one.
  void readRefused(const std::string& path, const Error& err);
  Error startIfInactive(const std::string& name);
  void record(std::string what, std::string diff = {});

  sys::System& real_;
  Facts& facts_;
  Mask mask_;
  std::vector<Change> changes_;
  bool planned_ = false;

  std::map<std::string, std::optional<Entry>> paths_;
  std::set<std::string> refused_;  // paths whose entry on the machine was refused, and so reported
  std::map<std::string, bool> packages_;  // installed or removed by the plan
  bool dpkgCompleted_ = false;            // the plan completes an interrupted dpkg
  std::set<std::string> enabled_, active_, users_;
  std::map<std::pair<std::string, std::string>, bool> members_;  // user, group: joined or left
  std::map<std::string, std::string> shells_, capabilities_;
  // Processes the plan ends, and what was last seen of each account's processes.
  std::set<long> ended_;
  std::map<long, sys::Process> seen_;
  std::set<std::string> terminated_;  // accounts and sessions whose ending is planned
  std::set<std::string> granted_;     // what sudo grants, as reported
  // New owners of paths the plan has not written: owner and group.
  std::map<std::string, std::pair<std::string, std::string>> owners_;
};

}  // namespace kdr::check
