#include "tests/support/fake_system.h"

#include <signal.h>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/exec.h"
#include "common/system/readfile.h"

namespace kdr::sys {

namespace {
// Shared by Chown and ReadFile, so that a missing path reads the same from both.
Error notFound(const std::string& path) {
  return Error::New(fmt::format("open {}: no such file or directory", path));
}
}  // namespace

// The call is logged before the failures are looked up, so a call that fails is in `calls` too.
// The full text is tried before the bare name: a failure under "Chown /a bob" hits that one call,
// one under "Chown" hits every Chown. Entries are not used up, so a planned failure repeats until
// the test removes it.
Error FakeSystem::record(const std::string& name, const std::vector<std::string>& args) {
  std::string text = name;
  if (!args.empty()) text += " " + join(args, " ");
  calls.push_back(text);
  if (auto it = failures.find(text); it != failures.end()) return it->second;
  if (auto it = failures.find(name); it != failures.end()) return it->second;
  return {};
}

// Matches plain text, in the order of the calls: "WriteFile" also finds the WriteFileOwnerGroup
// calls, and "RemoveFile /a" also finds "RemoveFile /ab". End the prefix with a space to stop at
// the method's name.
std::vector<std::string> FakeSystem::callsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

// Sets up state without recording a call. An existing account of that name is replaced, its group
// memberships included. The group of the same name is registered for GroupExists, but no home
// directory appears in `files`.
void FakeSystem::addUser(const std::string& name, long uid, const std::string& home,
                         const std::string& shell) {
  users[name] = User{home.empty() ? "/home/" + name : home, shell, uid, {}, {}};
  groups.insert(name);
}

// Not recorded either. The owner's name serves as the group as well. Parent directories are not
// made: ListDirectory on the parent fails until that has an entry of its own.
void FakeSystem::addFile(const std::string& path, const std::string& content, Mode mode,
                         const std::string& owner) {
  files[path] = File{content, mode, owner, owner, false};
}

Error FakeSystem::AddUserToGroup(const std::string& usr, const std::string& group) {
  if (Error e = record("AddUserToGroup", {usr, group})) return e;
  users[usr].groups.insert(group);
  return {};
}

Error FakeSystem::AptInstall(const std::vector<std::string>& pkgs) {
  if (Error e = record("AptInstall", pkgs)) return e;
  packages.insert(pkgs.begin(), pkgs.end());
  return {};
}

Error FakeSystem::AptRemove(const std::vector<std::string>& pkgs) {
  if (Error e = record("AptRemove", pkgs)) return e;
  for (const auto& p : pkgs) packages.erase(p);
  return {};
}

Error FakeSystem::AptUpdate() { return record("AptUpdate"); }

Error FakeSystem::Chown(const std::string& path, const std::string& owner) {
  if (Error e = record("Chown", {path, owner})) return e;
  auto it = files.find(path);
  if (it == files.end()) return notFound(path);
  it->second.owner = owner;
  it->second.group = owner;  // the owner's primary group
  return {};
}

// Only `files` changes; the home that HomeDir reports stays the one set when the account was
// added.
Error FakeSystem::CreateHome(const std::string& name, const std::string& home) {
  if (Error e = record("CreateHome", {name, home})) return e;
  files[home] = File{"", 0750, name, name, true};
  return {};
}

Error FakeSystem::CreateUser(const std::string& name, const UserOptions& opts) {
  // Options that are off are passed as empty strings, so the arguments keep their positions in the
  // list.
  if (Error e = record("CreateUser", {name, opts.Home, opts.Shell, opts.System ? "system" : "",
                                       opts.CreateHome ? "create-home" : ""})) {
    return e;
  }
  // Counted before the account is added: with no accounts yet the uid is 1000, with three it is
  // 1003.
  long uid = 1000 + static_cast<long>(users.size());
  addUser(name, uid, opts.Home, opts.Shell);
  // The path is read back from the account because addUser has filled in /home/<name> if opts.Home
  // was empty.
  if (opts.CreateHome) files[users[name].home] = File{"", 0750, name, name, true};
  return {};
}

Error FakeSystem::DaemonReload() { return record("DaemonReload"); }

Result<std::vector<std::string>> FakeSystem::DebServices(const std::string& deb) {
  record("DebServices", {deb});
  return fail(Error::New("DebServices: not implemented"));
}

Error FakeSystem::DpkgConfigurePending() {
  if (Error e = record("DpkgConfigurePending")) return e;
  // Reached only on success: after a planned failure DpkgInterrupted still answers true.
  dpkgInterrupted = false;
  return {};
}

Result<bool> FakeSystem::DpkgInterrupted() {
  if (Error e = record("DpkgInterrupted")) return fail(e);
  return dpkgInterrupted;
}

Error FakeSystem::DropSudoTimestamps(const std::string& user) { return record("DropSudoTimestamps", {user}); }

Error FakeSystem::EnableService(const std::string& name) {
  if (Error e = record("EnableService", {name})) return e;
  // Enabling does not start the service; `active` is left to StartService and RestartService.
  services[name].enabled = true;
  return {};
}

Result<bool> FakeSystem::FileExists(const std::string& path) {
  if (Error e = record("FileExists", {path})) return fail(e);
  return files.contains(path);
}

Result<std::string> FakeSystem::GetRustdeskID() {
  if (Error e = record("GetRustdeskID")) return fail(e);
  // With earlier IDs "a" and "b" and `rustdeskID` "c", successive calls give a, b, c, c: the last
  // value stays once the queue is empty.
  if (!earlierRustdeskIDs.empty()) {
    std::string id = earlierRustdeskIDs.front();
    earlierRustdeskIDs.erase(earlierRustdeskIDs.begin());
    return id;
  }
  return rustdeskID;
}

Result<bool> FakeSystem::GroupExists(const std::string& name) {
  if (Error e = record("GroupExists", {name})) return fail(e);
  return groups.contains(name);
}

Result<std::string> FakeSystem::HomeDir(const std::string& name) {
  if (Error e = record("HomeDir", {name})) return fail(e);
  auto it = users.find(name);
  if (it == users.end()) return fail(Error::New("looking up user \"" + name + "\": user: unknown user " + name));
  return it->second.home;
}

Error FakeSystem::InstallDeb(const std::string& path) { return record("InstallDeb", {path}); }

Error FakeSystem::InstallDebAllowDowngrades(const std::string& path) {
  record("InstallDebAllowDowngrades", {path});
  return Error::New("InstallDebAllowDowngrades: not implemented");
}

Result<std::vector<std::string>> FakeSystem::ListDirectory(const std::string& path) {
  if (Error e = record("ListDirectory", {path})) return fail(e);
  auto dir = files.find(path);
  if (dir == files.end() || !dir->second.dir) {
    return fail(Error::New(fmt::format("listing {}: open {}: no such file or directory", path, path)));
  }
  // Only direct children are listed, by their last component: for "/etc", the path "/etc/a" gives
  // "a" and "/etc/a/b" is skipped. The prefix adds its own slash, so `path` must come without one
  // at the end.
  std::vector<std::string> names;
  const std::string prefix = path + "/";
  for (const auto& [p, f] : files) {
    if (p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos) names.push_back(p.substr(prefix.size()));
  }
  return names;
}

Result<std::string> FakeSystem::LoginShell(const std::string& name) {
  if (Error e = record("LoginShell", {name})) return fail(e);
  auto it = users.find(name);
  // getent exits with 2 when it does not find the key.
  if (it == users.end()) return fail(Error::New("getent passwd " + name + ": exit status 2"));
  return it->second.shell;
}

Error FakeSystem::Mkdir(const std::string& path, Mode mode, const std::string& owner) {
  if (Error e = record("Mkdir", {path, fmt::format("{:04o}", mode), owner})) return e;
  files[path] = File{"", mode, owner.empty() ? "root" : owner, owner.empty() ? "root" : owner, true};
  return {};
}

Result<std::string> FakeSystem::Owner(const std::string& path) {
  if (Error e = record("Owner", {path})) return fail(e);
  auto it = files.find(path);
  if (it == files.end()) return std::string();  // like the real one: no file, no owner
  return it->second.owner;
}

Result<bool> FakeSystem::PackageInstalled(const std::string& name) {
  if (Error e = record("PackageInstalled", {name})) return fail(e);
  return packages.contains(name);
}

Result<std::optional<LockHolder>> FakeSystem::PackageLockHolder() {
  if (Error e = record("PackageLockHolder")) return fail(e);
  // Each call takes one holder off the queue. Two entries thus play a lock that is held for two
  // queries and free from the third on.
  if (lockHolders.empty()) return std::optional<LockHolder>();
  LockHolder h = lockHolders.front();
  lockHolders.erase(lockHolders.begin());
  return std::optional<LockHolder>(h);
}

Result<ProcessTable> FakeSystem::Processes(const std::string& user) {
  // The whole table is returned; `user` appears only in the recorded call.
  if (Error e = record("Processes", {user})) return fail(e);
  return processTable;
}

// Removes the processes that `ends` selects, except those in `unending`. Successors from
// `startsWhenEnded` are gathered aside and appended after the loop: adding them to `ps` inside it
// could invalidate the iterator, and they would be tested by `ends` in the same pass. If pid 10
// has successor 11, one call leaves 11 running even when it matches too, and it takes a second
// call to end it.
void FakeSystem::endProcesses(const std::function<bool(const Process&)>& ends) {
  auto& ps = processTable.processes;
  std::vector<Process> started;
  for (auto it = ps.begin(); it != ps.end();) {
    if (ends(*it) && !unending.contains(it->pid)) {
      if (auto next = startsWhenEnded.find(it->pid); next != startsWhenEnded.end()) started.push_back(next->second);
      it = ps.erase(it);
    } else {
      ++it;
    }
  }
  ps.insert(ps.end(), started.begin(), started.end());
}

Result<std::string> FakeSystem::ReadFile(const std::string& path) {
  if (Error e = record("ReadFile", {path})) return fail(e);
  auto it = files.find(path);
  // A directory is reported as missing, although FileExists answers true for it.
  if (it == files.end() || it->second.dir) return fail(notFound(path));
  if (!it->second.refused.empty()) return fail(errorf("reading {}: {}", path, refusal(path, it->second.refused)));
  return it->second.content;
}

Error FakeSystem::ReloadService(const std::string& name) { return record("ReloadService", {name}); }

// Removing a path that does not exist succeeds, and removing a directory leaves the entries below
// it.
Error FakeSystem::RemoveFile(const std::string& path) {
  if (Error e = record("RemoveFile", {path})) return e;
  files.erase(path);
  return {};
}

Error FakeSystem::RemoveUserFromGroup(const std::string& usr, const std::string& group) {
  if (Error e = record("RemoveUserFromGroup", {usr, group})) return e;
  // `find` rather than `[]`, so that an unknown user is not created by the lookup.
  if (auto it = users.find(usr); it != users.end()) it->second.groups.erase(group);
  return {};
}

Error FakeSystem::RestartService(const std::string& name) {
  if (Error e = record("RestartService", {name})) return e;
  // A service in `staysInactive` starts without an error but is not active, which a caller notices
  // only by asking ServiceActive.
  services[name].active = !staysInactive.contains(name);
  return {};
}

Error FakeSystem::RunMeshAgentInstall(const std::string& agentPath, long uid) {
  return record("RunMeshAgentInstall", {agentPath, std::to_string(uid)});
}

Result<bool> FakeSystem::ServiceActive(const std::string& name) {
  if (Error e = record("ServiceActive", {name})) return fail(e);
  auto it = services.find(name);
  return it != services.end() && it->second.active;
}

Error FakeSystem::SetCapabilities(const std::string& path, const std::string& caps) {
  if (Error e = record("SetCapabilities", {path, caps})) return e;
  capabilities[path] = caps;
  return {};
}

Error FakeSystem::SetHostname(const std::string& name) {
  if (Error e = record("SetHostname", {name})) return e;
  hostname = name;
  return {};
}

Error FakeSystem::SetLoginShell(const std::string& name, const std::string& shell) {
  if (Error e = record("SetLoginShell", {name, shell})) return e;
  users[name].shell = shell;
  return {};
}

Error FakeSystem::SetPassword(const std::string& usr, const std::string& password) {
  // The password is not recorded: tests look for secrets in the recorded calls.
  if (Error e = record("SetPassword", {usr})) return e;
  users[usr].password = password;
  return {};
}

Error FakeSystem::SetRustdeskOption(const std::string& key, const std::string& value) {
  if (Error e = record("SetRustdeskOption", {key, value})) return e;
  rustdeskOptions[key] = value;
  return {};
}

Error FakeSystem::SetRustdeskPassword(const std::string& password) {
  // Recorded without its argument, which keeps the password out of `calls` here as well.
  if (Error e = record("SetRustdeskPassword")) return e;
  rustdeskPassword = password;
  return {};
}

Error FakeSystem::SignalProcess(const std::string& user, long pid, int signal) {
  if (Error e = record("SignalProcess", {user, std::to_string(pid), signalName(signal)})) return e;
  // The signal counts as delivered, so the caller gets success while the process stays in the
  // table. Another signal, such as SIGKILL, does end it, unless the pid is in `unending`.
  if (signal == SIGTERM && ignoresTerm.contains(pid)) return {};
  endProcesses([&](const Process& p) { return p.pid == pid && p.ofUser; });
  return {};
}

Error FakeSystem::StartService(const std::string& name) {
  if (Error e = record("StartService", {name})) return e;
  services[name].active = !staysInactive.contains(name);
  return {};
}

Error FakeSystem::StopService(const std::string& name) {
  record("StopService", {name});
  return Error::New("StopService: not implemented");
}

Result<ClockState> FakeSystem::TimeSync() {
  if (Error e = record("TimeSync")) return fail(e);
  // Queued states are played first, one per call; after that `clock` is the answer every time.
  if (clockStates.empty()) return clock;
  ClockState next = clockStates.front();
  clockStates.erase(clockStates.begin());
  return next;
}

Result<std::vector<std::string>> FakeSystem::SudoGrants(const std::string& user) {
  if (Error e = record("SudoGrants", {user})) return fail(e);
  auto it = sudoGrants.find(user);
  return it == sudoGrants.end() ? std::vector<std::string>{} : it->second;
}

Error FakeSystem::TerminateSession(const std::string& id) {
  if (Error e = record("TerminateSession", {id})) return e;
  // The whole unit name is compared, so id "3" ends "session-3.scope" and leaves
  // "session-31.scope" alone.
  endProcesses([&](const Process& p) { return p.unit == "session-" + id + ".scope"; });
  return {};
}

// A process without a unit survives this and has to be ended through SignalProcess. `ignoresTerm`
// plays no part here, `unending` does.
Error FakeSystem::TerminateUser(const std::string& user) {
  if (Error e = record("TerminateUser", {user})) return e;
  // logind ends the account's sessions and its service manager: whatever runs in a unit of its slice.
  endProcesses([&](const Process& p) { return p.ofUser && !p.unit.empty(); });
  return {};
}

Result<bool> FakeSystem::UserExists(const std::string& name) {
  if (Error e = record("UserExists", {name})) return fail(e);
  return users.contains(name);
}

Result<bool> FakeSystem::UserInGroup(const std::string& usr, const std::string& group) {
  if (Error e = record("UserInGroup", {usr, group})) return fail(e);
  auto it = users.find(usr);
  // Only memberships added explicitly count: a new account is not in the group that bears its own
  // name.
  return it != users.end() && it->second.groups.contains(group);
}

Error FakeSystem::ValidateSudoers(const std::string& content) {
  (void)content;
  // The content is neither examined nor recorded; a test that wants it refused plans a failure
  // under "ValidateSudoers".
  return record("ValidateSudoers");
}

Error FakeSystem::WaitSnapSeeded() { return record("WaitSnapSeeded"); }

Error FakeSystem::WriteFile(const std::string& path, const std::string& content, Mode mode,
                            const std::string& owner) {
  if (Error e = record("WriteFile", {path, fmt::format("{:04o}", mode), owner})) return e;
  std::string o = owner.empty() ? "root" : owner;
  files[path] = File{content, mode, o, o, false};
  return {};
}

Error FakeSystem::WriteFileOwnerGroup(const std::string& path, const std::string& content, Mode mode,
                                      const std::string& owner, const std::string& group) {
  if (Error e = record("WriteFileOwnerGroup", {path, fmt::format("{:04o}", mode), owner, group})) {
    return e;
  }
  // Like the real one: without a group, the owner's primary group, which is the owner's own here.
  std::string o = owner.empty() ? "root" : owner;
  // Owner "bob" without a group gives bob:bob; an empty owner with group "adm" gives root:adm.
  files[path] = File{content, mode, o, group.empty() ? o : group, false};
  return {};
}

}  // namespace kdr::sys
