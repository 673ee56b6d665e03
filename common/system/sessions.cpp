/*
 * Works out which processes belong to the session the installer runs in, and ends the account's
 * other processes that still hold an administrators' group. EndAdminProcesses takes a process
 * table, lets ownSession derive the pids to spare from the installer's ancestors, and treats what
 * holders returns as the work to do. It asks logind first, then signals in rounds. The table is
 * read again before each decision, because logind, signals and the processes themselves change it.
 * A failed read or signal returns its error at once.
 */
#include "common/system/sessions.h"

#include <signal.h>

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/users.h"

namespace kdr::sys {
namespace {

// The installer's process and its ancestors, as far as the table has them.
std::vector<const Process*> lineOfDescent(const ProcessTable& table) {
  std::map<long, const Process*> byPid;
  for (const auto& p : table.processes) byPid[p.pid] = &p;
  std::vector<const Process*> line;
  // Climbs by parent pid from the installer, which comes first in the line. It stops at pid 0, at
  // a parent the table lacks, or at a process already in the line, so that inconsistent parent
  // pids cannot make it loop for ever.
  for (long pid = table.self; pid > 0;) {
    auto it = byPid.find(pid);
    if (it == byPid.end()) break;
    if (std::find(line.begin(), line.end(), it->second) != line.end()) break;
    line.push_back(it->second);
    pid = it->second->ppid;
  }
  return line;
}

std::string sessionID(const std::string& unit) {
  if (unit.starts_with("session-") && unit.ends_with(".scope")) {
    return unit.substr(8, unit.size() - 8 - 6);
  }
  return {};
}

// The account's processes that hold an administrators' group and are not of the installer's
// own session.
std::vector<Process> holders(const ProcessTable& table, const OwnSession& own) {
  std::vector<Process> out;
  for (const auto& p : table.processes) {
    if (p.ofUser && !own.pids.contains(p.pid) && !adminGroupsHeld(p).empty()) out.push_back(p);
  }
  return out;
}

}  // namespace

std::vector<std::string> adminGroupsHeld(const Process& p) { return adminGroupsHeld(std::vector<Process>{p}); }

std::vector<std::string> adminGroupsHeld(const std::vector<Process>& processes) {
  std::vector<std::string> out;
  // The outer loop runs over adminGroups, so the result keeps that order and names a group once
  // however many processes hold it.
  for (std::string_view g : adminGroups) {
    for (const auto& p : processes) {
      if (std::find(p.groups.begin(), p.groups.end(), g) != p.groups.end()) {
        out.emplace_back(g);
        break;
      }
    }
  }
  return out;
}

OwnSession ownSession(const ProcessTable& table) {
  OwnSession own;
  auto line = lineOfDescent(table);
  own.inside = table.startedByUser;
  std::set<std::string> units;
  std::set<long> terminals;
  for (const Process* p : line) {
    own.pids.insert(p->pid);
    // The installer running as the account is no sign by itself, only an ancestor doing so is; its
    // login and its unit count for the installer as well.
    if ((p->pid != table.self && p->ofUser) || p->loginOfUser || !p->unit.empty()) own.inside = true;
    if (!p->unit.empty()) units.insert(p->unit);
    if (p->ofUser && p->session > 0) terminals.insert(p->session);
    if (own.name.empty() && !sessionID(p->unit).empty()) own.name = "session " + sessionID(p->unit);
  }
  if (!own.inside) return own;
  bool desktop = std::any_of(units.begin(), units.end(), [](const std::string& u) { return u.starts_with("user@"); });
  for (const auto& p : table.processes) {
    if (!p.ofUser) continue;
    // An empty unit means none is known, so it must not match; otherwise unrelated processes would
    // be spared.
    if (units.contains(p.unit) && !p.unit.empty()) own.pids.insert(p.pid);
    if (desktop && !p.unit.empty()) own.pids.insert(p.pid);
    if (p.session > 0 && terminals.contains(p.session)) own.pids.insert(p.pid);
  }
  return own;
}

std::string processList(const std::vector<Process>& processes, std::size_t shown) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < processes.size() && i < shown; ++i) {
    names.push_back(fmt::format("{} (pid {})", processes[i].command, processes[i].pid));
  }
  if (processes.size() > shown) names.push_back(fmt::format("{} more", processes.size() - shown));
  return joinWithAnd(names);
}

Result<AdminProcesses> EndAdminProcesses(System& s, const std::string& user, const EndingWait& wait) {
  auto pause = [&](std::chrono::milliseconds d) {
    if (wait.sleep) {
      wait.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  auto table = s.Processes(user);
  if (!table) return fail(table.error());
  OwnSession own = ownSession(*table);
  AdminProcesses out;
  out.keptSession = own.name;
  for (const auto& p : table->processes) {
    if (p.ofUser && own.pids.contains(p.pid) && p.pid != table->self && !adminGroupsHeld(p).empty()) {
      out.kept.push_back(p);
    }
  }
  std::vector<Process> found = holders(*table, own);
  // Returns before logind is asked, so no session is ended when no process outside the installer's
  // own session holds a group.
  if (found.empty()) return out;

  // logind ends a session whole, its root processes too; what it cannot reach (a process
  // outside any session, or a machine without logind) the signals below end. Its failure
  // ("not logged in", no logind) is in the run log and changes nothing here.
  if (!own.inside) {
    (void)s.TerminateUser(user);
  } else {
    std::set<std::string> ids;
    for (const auto& p : found) {
      // The set keeps a session with several holders from being terminated twice. The installer's
      // own session cannot come up, since holders has left out its processes.
      if (auto id = sessionID(p.unit); !id.empty() && ids.insert(id).second) (void)s.TerminateSession(id);
    }
  }

  std::vector<Process> ended;
  auto note = [&](const std::vector<Process>& ps) {
    for (const auto& p : ps) {
      if (std::none_of(ended.begin(), ended.end(), [&](const Process& e) { return e.pid == p.pid; })) ended.push_back(p);
    }
  };
  // This list was taken before logind was asked, so processes that logind ended are reported too.
  note(found);
  for (int round = 0; round < wait.rounds; ++round) {
    table = s.Processes(user);
    if (!table) return fail(table.error());
    // Looked for again each round: a process's children hold its groups too.
    found = holders(*table, ownSession(*table));
    if (found.empty()) break;
    note(found);
    int signal = round == 0 ? SIGTERM : SIGKILL;
    for (const auto& p : found) {
      if (Error e = s.SignalProcess(user, p.pid, signal)) return fail(e);
    }
    // Checks before it sleeps, so processes that go at once cost no wait. Only the pids just
    // signalled matter here; new holders are left to the next round.
    for (auto waited = std::chrono::milliseconds(0); waited < wait.grace; waited += wait.interval) {
      table = s.Processes(user);
      if (!table) return fail(table.error());
      auto now = holders(*table, ownSession(*table));
      bool gone = std::none_of(found.begin(), found.end(), [&](const Process& f) {
        return std::any_of(now.begin(), now.end(), [&](const Process& n) { return n.pid == f.pid; });
      });
      if (gone) break;
      pause(wait.interval);
    }
  }
  // The last round may have ended them or run out of grace, so only a fresh table decides between
  // success and the error.
  table = s.Processes(user);
  if (!table) return fail(table.error());
  auto left = holders(*table, ownSession(*table));
  if (!left.empty()) {
    return fail(errorf("processes of '{}' still hold the {} {} after kdr-install ended them: {}", user,
                       adminGroupsHeld(left).size() == 1 ? "group" : "groups", joinWithAnd(adminGroupsHeld(left)),
                       processList(left)));
  }
  out.ended = std::move(ended);
  return out;
}

}  // namespace kdr::sys
