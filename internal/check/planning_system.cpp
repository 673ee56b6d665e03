/*
 * Stands in for the machine while the configuration routines run: questions are answered and
 * changes are written down as text instead of being made. A change method compares what is wanted
 * with the present state, records any difference and keeps the wanted state in a table such as
 * paths_, packages_ or users_. Questions look in these tables before they go to the real System or
 * to Facts, so later steps see the machine as earlier steps would have left it, and a repeated
 * change is generally not reported twice. The tables live as long as the object, while
 * takeChanges() hands over the recorded changes step by step.
 */
#include "internal/check/planning_system.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/files.h"
#include "common/system/readfile.h"
#include "common/system/sessions.h"
#include "internal/check/textdiff.h"

namespace kdr::check {
namespace {

// What the installer runs as, and so the owner of what it writes without naming one.
const std::string root = "root";

// Tests the read bit for others: 0644 & 04 is 4, so true; 0440 & 04 is 0, so false. planEntry uses
// it to decide whether file content may appear in the report.
bool worldReadable(sys::Mode mode) { return (mode & 04) != 0; }

}  // namespace

PlanningSystem::PlanningSystem(sys::System& real, Facts& facts, const std::vector<std::string>& secrets)
    : real_(real), facts_(facts), mask_(secrets) {}

// Empties the list for the next step but leaves planned_ alone. Once anything has been recorded
// planned_ stays true, also for the steps that follow.
std::vector<Change> PlanningSystem::takeChanges() { return std::exchange(changes_, {}); }

// The one place that adds to changes_. New code should record through here too, since this is
// where secrets are masked and planned_ is set.
void PlanningSystem::record(std::string what, std::string diff) {
  changes_.push_back({masked(std::move(what)), masked(std::move(diff))});
  planned_ = true;
}

void PlanningSystem::recordRefused(const std::string& path, const Entry& was, Wanted wanted) {
  // One report per path: several steps may meet the same refused entry, and only the first of them
  // records it.
  if (!refused_.insert(path).second) return;
  // The reason stands alone when the link lies in a parent directory or when only the owner was
  // wanted. In both cases "not read" or "not a directory" would say something untrue about `path`
  // itself.
  if (was.onTheWay || wanted == Wanted::Owner) {
    record(fmt::format("{}: {}", path, was.refused));
  } else if (wanted == Wanted::File) {
    record(fmt::format("{}: {}; not read", path, was.refused));
  } else {
    record(fmt::format("{}: {}, not a directory", path, was.refused));
  }
}

// Turns a failed read into drift if the entry was refused or a link lies on the way. Any other
// error records nothing here and reaches the caller only as the error ReadFile returns.
void PlanningSystem::readRefused(const std::string& path, const Error& err) {
  if (const auto* r = as<sys::Refusal>(err)) {
    recordRefused(path, {.refused = r->reason}, Wanted::File);
  } else if (is(err, sys::ErrSymlink)) {
    recordRefused(path, {.refused = err.cause().message(), .onTheWay = true}, Wanted::File);
  }
}

// There are three outcomes: an error when the state cannot be found out, an empty optional when
// nothing is there, and an Entry. An Entry with `refused` set carries no usable mode, owner or
// content, so callers have to test that first.
Result<std::optional<PlanningSystem::Entry>> PlanningSystem::current(const std::string& path, bool withContent) {
  // A planned state wins over the machine, including an empty one, which stands for a planned
  // removal.
  if (auto it = paths_.find(path); it != paths_.end()) return it->second;
  auto info = facts_.fileInfo(path, withContent);
  if (!info) {
    if (!is(info.error(), sys::ErrSymlink)) return fail(info.error());
    // A link on the way: below one already reported, the run would make a fresh directory;
    // anywhere else, it is what a run meets first.
    for (std::string dir = sys::dirOf(path); dir != "/" && dir != "."; dir = sys::dirOf(dir)) {
      // Climbs from the parent towards the root. If /home/customer/.config was already reported, a
      // file in /home/customer/.config/autostart is found two levels down from it and counts as
      // absent, so it is planned as a new file and the link is not reported again.
      if (refused_.contains(dir)) return std::optional<Entry>();
    }
    return std::optional<Entry>(Entry{.refused = info.error().message(), .onTheWay = true});
  }
  if (!info->exists) return std::optional<Entry>();
  // Has to come before the Entry is filled, because a refused entry has nothing but `exists` and
  // the reason set.
  if (!info->refused.empty()) return std::optional<Entry>(Entry{.refused = info->refused});
  Entry e{.dir = info->dir, .content = std::move(info->content), .mode = info->mode, .owner = info->owner,
          .group = info->group};
  // An ownership planned by Chown for a path without a planned entry replaces the one read from
  // the machine.
  if (auto it = owners_.find(path); it != owners_.end()) std::tie(e.owner, e.group) = it->second;
  return std::optional<Entry>(std::move(e));
}

Result<std::string> PlanningSystem::groupOf(const std::string& owner, const std::string& group) {
  // Tested first, so an empty owner gives the group root whatever `group` says.
  if (owner.empty()) return root;
  if (!group.empty()) return group;
  // Must precede the question to facts_, since the machine does not know an account that is only
  // planned.
  if (users_.contains(owner)) return owner;  // a new account gets a group of its own name
  return facts_.primaryGroup(owner);
}

// Files and directories.

Error PlanningSystem::WriteFile(const std::string& path, const std::string& content, sys::Mode mode,
                                const std::string& owner) {
  return WriteFileOwnerGroup(path, content, mode, owner, "");
}

Error PlanningSystem::WriteFileOwnerGroup(const std::string& path, const std::string& content, sys::Mode mode,
                                          const std::string& owner, const std::string& group) {
  auto wantGroup = groupOf(owner, group);
  if (!wantGroup) return wantGroup.error();
  return planEntry(path, {.dir = false, .content = content, .mode = mode, .owner = owner.empty() ? root : owner,
                          .group = *wantGroup});
}

Error PlanningSystem::Mkdir(const std::string& path, sys::Mode mode, const std::string& owner) {
  auto group = groupOf(owner, "");
  if (!group) return group.error();
  return planEntry(path, {.dir = true, .content = {}, .mode = mode, .owner = owner.empty() ? root : owner,
                          .group = *group});
}

Error PlanningSystem::planEntry(const std::string& path, const Entry& want) {
  // Read before paths_ is overwritten below, otherwise the wanted entry would be compared with
  // itself. Content is asked for only when a file is wanted.
  auto now = current(path, !want.dir);
  if (!now) return now.error();
  // Stored even if nothing differs or the present entry was refused. A second write to the path is
  // then compared with this one: the same content reports nothing, other content is reported as a
  // further change.
  paths_[path] = want;
  if (!*now) {
    record(fmt::format("create {}{} (mode {:04o}, owner {}:{})", want.dir ? "directory " : "", path, want.mode,
                       want.owner, want.group));
    return {};
  }

  const Entry& was = **now;
  if (!was.refused.empty()) {
    recordRefused(path, was, want.dir ? Wanted::Directory : Wanted::File);
    return {};
  }
  // All differences of one path end up in a single change, joined by "; ", for example a mode part
  // followed by an owner part.
  std::vector<std::string> parts;
  std::string diff;
  // With the wrong kind of entry in place there is no content to compare, but mode and owner are
  // still compared below.
  if (was.dir != want.dir) {
    parts.push_back(want.dir ? "a file stands where the directory belongs" : "a directory stands where the file belongs");
  } else if (!want.dir && was.content != want.content) {
    // Both modes count. A file going from 0644 to 0440 is readable by all now, yet its new content
    // is meant to be private, so neither side is shown.
    if (worldReadable(was.mode) && worldReadable(want.mode)) {
      parts.push_back("content differs");
      // Masked before the diff, whose cut lines could otherwise split a secret.
      diff = unifiedDiff(masked(was.content), masked(want.content));
    } else {
      parts.push_back("content differs (not shown: the file is not world-readable)");
    }
  }
  if (was.mode != want.mode) parts.push_back(fmt::format("mode {:04o} \u2192 {:04o}", was.mode, want.mode));
  if (was.owner != want.owner || was.group != want.group) {
    parts.push_back(fmt::format("owner {}:{} \u2192 {}:{}", was.owner, was.group, want.owner, want.group));
  }
  if (!parts.empty()) record(path + ": " + join(parts, "; "), diff);
  return {};
}

Error PlanningSystem::Chown(const std::string& path, const std::string& owner) {
  auto group = groupOf(owner, "");
  if (!group) return group.error();
  // Taken before the tables change, so that the comparison further down still sees the former
  // owner.
  auto now = current(path, false);
  if (!now) return now.error();
  // A planned entry is updated in place. Without one, or after a planned removal, the owner goes
  // into owners_, where current() and Owner() look for it.
  if (auto it = paths_.find(path); it != paths_.end() && it->second) {
    it->second->owner = owner;
    it->second->group = *group;
  } else {
    owners_[path] = {owner, *group};
  }
  if (!*now) {
    // Nothing is there to compare with, so the change is recorded without a former owner.
    record(fmt::format("{}: owner \u2192 {}:{}", path, owner, *group));
  } else if (!(*now)->refused.empty()) {
    recordRefused(path, **now, Wanted::Owner);
  } else if ((*now)->owner != owner || (*now)->group != *group) {
    record(fmt::format("{}: owner {}:{} \u2192 {}:{}", path, (*now)->owner, (*now)->group, owner, *group));
  }
  return {};
}

Error PlanningSystem::RemoveFile(const std::string& path) {
  auto exists = FileExists(path);
  if (!exists) return exists.error();
  if (*exists) record("remove " + path);
  // An empty entry, not an erased key: without the key, later questions would go to the real
  // machine, where the file still stands.
  paths_[path] = std::nullopt;
  return {};
}

Result<bool> PlanningSystem::FileExists(const std::string& path) {
  if (auto it = paths_.find(path); it != paths_.end()) return it->second.has_value();
  return real_.FileExists(path);
}

Result<std::string> PlanningSystem::ReadFile(const std::string& path) {
  auto it = paths_.find(path);
  if (it == paths_.end()) {
    auto content = real_.ReadFile(path);
    // The refusal is recorded as drift and the error is still returned. As planned_ is then set,
    // runRow reports the step as one that would change and not as failed.
    if (!content) readRefused(path, content.error());
    return content;
  }
  // A planned removal reads as ENOENT, and a planned directory as EISDIR in the next line, so the
  // caller meets ordinary file errors.
  if (!it->second) return fail(errorf("reading {}: {}", path, sys::pathError("open", path, ENOENT)));
  if (it->second->dir) return fail(errorf("reading {}: {}", path, sys::pathError("read", path, EISDIR)));
  return it->second->content;
}

Result<std::string> PlanningSystem::Owner(const std::string& path) {
  // A path planned for removal has the empty string as its owner.
  if (auto it = paths_.find(path); it != paths_.end()) return it->second ? it->second->owner : std::string();
  if (auto it = owners_.find(path); it != owners_.end()) return it->second.first;
  return real_.Owner(path);
}

// Packages.

Error PlanningSystem::AptInstall(const std::vector<std::string>& pkgs) {
  for (const auto& p : pkgs) {
    auto installed = PackageInstalled(p);
    if (!installed) return installed.error();
    if (!*installed) record("install package " + p);
    // Marked even if already installed, so a package named twice, or by two steps, is recorded at
    // most once. If a question fails, the packages before it stay recorded.
    packages_[p] = true;
  }
  return {};
}

Error PlanningSystem::AptRemove(const std::vector<std::string>& pkgs) {
  for (const auto& p : pkgs) {
    auto installed = PackageInstalled(p);
    if (!installed) return installed.error();
    if (*installed) record("remove package " + p);
    packages_[p] = false;
  }
  return {};
}

Error PlanningSystem::InstallDeb(const std::string& path) {
  // The path does not tell the package's name, so packages_ is not updated and every call is
  // recorded.
  record("install package file " + path);
  return {};
}

Result<bool> PlanningSystem::PackageInstalled(const std::string& name) {
  if (auto it = packages_.find(name); it != packages_.end()) return it->second;
  return real_.PackageInstalled(name);
}

Error PlanningSystem::DpkgConfigurePending() {
  auto interrupted = DpkgInterrupted();
  if (!interrupted) return interrupted.error();
  if (*interrupted) record("complete the interrupted package installation (dpkg --configure -a)");
  // From here on DpkgInterrupted answers false, although the machine's own state has not changed.
  dpkgCompleted_ = true;
  return {};
}

Result<bool> PlanningSystem::DpkgInterrupted() {
  if (dpkgCompleted_) return false;
  return real_.DpkgInterrupted();
}

// Nothing is installed here, so nothing waits for the locks; the question is the machine's.
Result<std::optional<sys::LockHolder>> PlanningSystem::PackageLockHolder() { return real_.PackageLockHolder(); }

// Services.

Error PlanningSystem::EnableService(const std::string& name) {
  if (enabled_.contains(name)) return {};
  auto enabled = facts_.serviceEnabled(name);
  if (!enabled) return enabled.error();
  if (!*enabled) record("enable service " + name);
  enabled_.insert(name);
  return {};
}

// Shared by start and restart. Only an inactive service is recorded, and after that it counts as
// running for the rest of the plan.
Error PlanningSystem::startIfInactive(const std::string& name) {
  auto active = ServiceActive(name);
  if (!active) return active.error();
  if (!*active) record("start service " + name);
  active_.insert(name);
  return {};
}

Error PlanningSystem::StartService(const std::string& name) { return startIfInactive(name); }
// Restarting a running service only makes it read what another change wrote.
Error PlanningSystem::RestartService(const std::string& name) { return startIfInactive(name); }

Result<bool> PlanningSystem::ServiceActive(const std::string& name) {
  if (active_.contains(name)) return true;
  return real_.ServiceActive(name);
}

// Accounts.

Error PlanningSystem::CreateHome(const std::string& name, const std::string& home) {
  auto group = groupOf(name, "");
  if (!group) return group.error();
  // Recorded without asking whether the directory exists, so that is for the caller to find out
  // beforehand.
  record(fmt::format("create the home directory {} of {}", home, name));
  // With the entry planned, FileExists answers true for the home, and a later Mkdir on it is
  // compared with mode 0750 and this owner.
  paths_[home] = Entry{.dir = true, .content = {}, .mode = 0750, .owner = name, .group = *group};
  return {};
}

Error PlanningSystem::CreateUser(const std::string& name, const sys::UserOptions& opts) {
  record("create account " + name);
  // Membership in users_ lets the other methods answer for the account without asking the machine:
  // it exists, has a home under /home and a group of its own name, and has no processes and no
  // sudo grants.
  users_.insert(name);
  shells_[name] = opts.Shell.empty() ? "/bin/sh" : opts.Shell;
  return {};
}

Result<bool> PlanningSystem::UserExists(const std::string& name) {
  if (users_.contains(name)) return true;
  return real_.UserExists(name);
}

Result<sys::ClockState> PlanningSystem::TimeSync() { return real_.TimeSync(); }

// A new account gets useradd's default home.
Result<std::string> PlanningSystem::HomeDir(const std::string& name) {
  if (users_.contains(name)) return "/home/" + name;
  return real_.HomeDir(name);
}

Result<bool> PlanningSystem::GroupExists(const std::string& name) {
  // A new account brings a group of its own name, the same rule that groupOf follows.
  if (users_.contains(name)) return true;
  return real_.GroupExists(name);
}

Result<std::string> PlanningSystem::LoginShell(const std::string& name) {
  if (auto it = shells_.find(name); it != shells_.end()) return it->second;
  return real_.LoginShell(name);
}

Error PlanningSystem::SetLoginShell(const std::string& name, const std::string& shell) {
  auto now = LoginShell(name);
  // If the present shell cannot be read, the change is recorded instead of the error being
  // returned.
  if (!now || *now != shell) record(fmt::format("set the login shell of {} to {}", name, shell));
  shells_[name] = shell;
  return {};
}

Error PlanningSystem::AddUserToGroup(const std::string& usr, const std::string& group) {
  if (auto it = members_.find({usr, group}); it != members_.end() && it->second) return {};
  // Facts counts the primary group as membership, so a user who has `group` as primary group is
  // not reported.
  auto member = facts_.inGroup(usr, group);
  if (!member) return member.error();
  if (!*member) record(fmt::format("add {} to group {}", usr, group));
  members_[{usr, group}] = true;
  return {};
}

Error PlanningSystem::RemoveUserFromGroup(const std::string& usr, const std::string& group) {
  auto member = UserInGroup(usr, group);
  if (!member) return member.error();
  if (*member) record(fmt::format("remove {} from group {}", usr, group));
  // Kept as false, so that UserInGroup gives the planned answer while the machine still lists the
  // user.
  members_[{usr, group}] = false;
  return {};
}

Result<bool> PlanningSystem::UserInGroup(const std::string& usr, const std::string& group) {
  // Looked up before users_: a new account that the plan has added to a group is a member of it,
  // though it starts out in none.
  if (auto it = members_.find({usr, group}); it != members_.end()) return it->second;
  if (users_.contains(usr)) return false;  // a new account is in no group yet
  return real_.UserInGroup(usr, group);
}

// Passwords cannot be compared without their secret; a run sets them again anyway.
Error PlanningSystem::SetPassword(const std::string&, const std::string&) { return {}; }
Error PlanningSystem::SetRustdeskPassword(const std::string&) { return {}; }
Error PlanningSystem::SetRustdeskOption(const std::string&, const std::string&) { return {}; }

// Host settings and programs.

Error PlanningSystem::SetCapabilities(const std::string& path, const std::string& caps) {
  // Brought to one spelling for comparison, so "cap_x+ep" equals "cap_x=ep". The message below
  // keeps the caller's own spelling.
  std::string want = normalCapabilities(caps);
  if (auto it = capabilities_.find(path); it != capabilities_.end() && it->second == want) return {};
  capabilities_[path] = want;
  auto exists = FileExists(path);
  if (!exists) return exists.error();
  // The machine is asked only about a file the plan leaves untouched. One that is missing or
  // planned anew cannot have the capabilities yet, so the change is recorded directly.
  if (*exists && !paths_.contains(path)) {
    auto now = facts_.capabilities(path);
    if (!now) return now.error();
    if (*now == want) return {};
  }
  record(fmt::format("set capabilities {} on {}", caps, path));
  return {};
}

Error PlanningSystem::SetHostname(const std::string& name) {
  record("set the host name to " + name);
  return {};
}

Error PlanningSystem::RunMeshAgentInstall(const std::string& agentPath, long) {
  record("run the MeshCentral agent's installation from " + agentPath);
  return {};
}

Result<std::string> PlanningSystem::GetRustdeskID() { return real_.GetRustdeskID(); }

// Sessions and sudo.

// A check runs from no session of its own that a run would spare: every process of the account
// that holds an administrators' group is one a run would end.
Result<sys::ProcessTable> PlanningSystem::Processes(const std::string& user) {
  if (users_.contains(user)) return sys::ProcessTable{};  // an account the plan creates runs nothing yet
  auto table = real_.Processes(user);
  if (!table) return table;
  sys::ProcessTable out{.self = 0, .startedByUser = false, .processes = {}};
  for (auto& p : table->processes) {
    // Processes already signalled are left out, so a caller that asks again sees them gone
    // although they are still running.
    if (!p.ofUser || ended_.contains(p.pid)) continue;
    // Remembered because SignalProcess receives just the pid but has to name the command and its
    // groups.
    seen_[p.pid] = p;
    out.processes.push_back(std::move(p));
  }
  return out;
}

Error PlanningSystem::SignalProcess(const std::string& user, long pid, int) {
  // A second signal to the same process is not recorded again, whichever signal it is. The pid
  // must come from an earlier Processes() call, which fills seen_.
  if (!ended_.insert(pid).second) return {};
  const sys::Process& p = seen_[pid];
  auto groups = sys::adminGroupsHeld(p);
  // For a shell that holds one such group this reads "end process 812 (bash) of customer, which
  // holds the group sudo"; without any, the text ends after the account's name.
  record(fmt::format("end process {} ({}) of {}{}", pid, p.command, user,
                     groups.empty() ? "" : fmt::format(", which holds the {} {}", groups.size() == 1 ? "group" : "groups",
                                                       joinWithAnd(groups))));
  return {};
}

Error PlanningSystem::TerminateSession(const std::string& id) {
  // The prefix keeps session ids apart from the account names that TerminateUser puts into the
  // same set.
  if (terminated_.insert("session " + id).second) record("end logind session " + id);
  return {};
}

Error PlanningSystem::TerminateUser(const std::string& user) {
  if (terminated_.insert(user).second) record("end the sessions of " + user);
  return {};
}

// Cached credentials come and go; dropping them is no change.
Error PlanningSystem::DropSudoTimestamps(const std::string&) { return {}; }

// Whatever sudo grants is drift, though what would take it away may be only planned.
Result<std::vector<std::string>> PlanningSystem::SudoGrants(const std::string& user) {
  if (users_.contains(user)) return std::vector<std::string>{};  // sudo knows no account the plan creates
  auto grants = real_.SudoGrants(user);
  if (!grants) return grants;
  for (const auto& g : *grants) {
    std::string what = fmt::format("sudo grants {} {}", user, quote(g));
    // The full text is the key, so asking again for the same account does not repeat a grant.
    if (granted_.insert(what).second) record(what);
  }
  // The grants are in the report by now; the empty list tells the caller that none are left, as
  // for a state already put right.
  return std::vector<std::string>{};
}

// The directory as the plan leaves it.
Result<std::vector<std::string>> PlanningSystem::ListDirectory(const std::string& path) {
  auto names = real_.ListDirectory(path);
  if (!names) return names;
  std::set<std::string> out(names->begin(), names->end());
  const std::string prefix = path + "/";
  for (const auto& [p, entry] : paths_) {
    // Keeps direct children only. For /etc/sudoers.d the prefix has 15 characters:
    // /etc/sudoers.d/korvane gives "korvane", while a path with a further slash after the prefix
    // is skipped.
    if (!p.starts_with(prefix) || p.find('/', prefix.size()) != std::string::npos) continue;
    if (entry) {
      out.insert(p.substr(prefix.size()));
    } else {
      out.erase(p.substr(prefix.size()));
    }
  }
  // The set makes the names unique and sorted, so a planned file that already exists on the
  // machine is listed once.
  return std::vector<std::string>(out.begin(), out.end());
}

// A sudoers fragment is only validated before it is written; nothing is written here.
Error PlanningSystem::ValidateSudoers(const std::string&) { return {}; }

// Refreshing is no change, and a check never waits: snapd's seeding, which a run waits for,
// changes nothing a run writes.
Error PlanningSystem::AptUpdate() { return {}; }
Error PlanningSystem::WaitSnapSeeded() { return {}; }
Error PlanningSystem::DaemonReload() { return {}; }
Error PlanningSystem::ReloadService(const std::string&) { return {}; }

// Operations the installer never calls: answered by the machine's own System.
Result<std::vector<std::string>> PlanningSystem::DebServices(const std::string& deb) {
  return real_.DebServices(deb);
}
Error PlanningSystem::InstallDebAllowDowngrades(const std::string& path) {
  record("install package file " + path);
  return {};
}
Error PlanningSystem::StopService(const std::string& name) {
  record("stop service " + name);
  return {};
}

}  // namespace kdr::check
