// FakeSystem: an in-memory machine for unit tests. It records every call ("Name arg ..."),
// keeps files, users, groups, packages and services in tables that tests set up and
// inspect, and fails any operation it is told to.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/system/system.h"

namespace kdr::sys {

class FakeSystem : public System {
 public:
  struct File {
    std::string content;
    Mode mode = 0644;
    std::string owner = "root";
    std::string group = "root";
    bool dir = false;
    // Set for an entry the real reader refuses, as its reason ("is a symbolic link", "is a
    // fifo", "is larger than 1 MiB"): reading it fails as on the machine, and `content` is
    // never handed out.
    std::string refused;
  };
  struct User {
    std::string home;
    std::string shell;
    long uid = 1000;
    std::set<std::string> groups;
    std::string password;
  };
  struct Service {
    bool enabled = false;
    bool active = false;
  };

  // Every call in order, as "Name arg1 arg2 ..." (arguments joined by blanks).
  std::vector<std::string> calls;
  std::map<std::string, File> files;
  std::map<std::string, User> users;
  std::set<std::string> groups;
  std::set<std::string> packages;
  std::map<std::string, Service> services;
  std::string hostname;
  std::map<std::string, std::string> capabilities;  // path: the text given to SetCapabilities
  std::map<std::string, std::string> rustdeskOptions;
  std::string rustdeskPassword;
  std::string rustdeskID;  // what GetRustdeskID answers
  // What PackageLockHolder answers, one element per call; once they are used up the locks
  // are free.
  std::vector<LockHolder> lockHolders;
  // dpkg's journal holds entries; DpkgConfigurePending clears it.
  bool dpkgInterrupted = false;
  std::vector<std::string> earlierRustdeskIDs;  // answered first, one a call
  // What TimeSync answers: `clockStates` one a call, then `clock` once they are used up.
  ClockState clock{.canNTP = true, .ntp = true, .synchronized = true};
  std::vector<ClockState> clockStates;
  // Services that StartService/RestartService leave inactive.
  std::set<std::string> staysInactive;
  // What Processes answers (the account's processes and the installer's line of descent,
  // whatever the account asked for); SignalProcess and the Terminate calls end them as the
  // machine would, unless a process is listed below.
  ProcessTable processTable;
  std::set<long> ignoresTerm;  // SIGTERM leaves these running
  std::set<long> unending;     // nothing ends these
  // Processes that appear once the one of that number has ended (a shell's next child).
  std::map<long, Process> startsWhenEnded;
  // What SudoGrants answers, by account; an account not listed is granted nothing.
  std::map<std::string, std::vector<std::string>> sudoGrants;
  // Failures: a key is an operation name ("AptUpdate") or a whole call text
  // ("EnableService telegraf"); the matching call returns the error and changes nothing.
  std::map<std::string, Error> failures;

  void failOn(const std::string& key, const std::string& message = "injected failure") {
    failures[key] = Error::New(message);
  }
  // Calls whose text starts with `prefix`.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;
  bool called(const std::string& prefix) const { return !callsStartingWith(prefix).empty(); }
  void addUser(const std::string& name, long uid, const std::string& home = "",
               const std::string& shell = "/bin/bash");
  void addFile(const std::string& path, const std::string& content, Mode mode = 0644,
               const std::string& owner = "root");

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
  // Records the call and returns the injected failure for it, if any.
  Error record(const std::string& name, const std::vector<std::string>& args = {});
  // Ends the listed processes for which `ends` holds, but those that nothing ends.
  void endProcesses(const std::function<bool(const Process&)>& ends);
};

}  // namespace kdr::sys
