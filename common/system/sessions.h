// The sessions of an account that outlive its administrator rights. Taking an account out of a
// group changes the group database only: its running processes keep the group, sudo trusts the
// groups of the process that calls it, and docker, lxd or disk ask for no password at all. So
// once the account has left the administrators' groups, its processes that still hold one are
// ended, except those of the session the installer itself runs in: ending that one would end
// the run and the technician's terminal with it.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::sys {

// The groups of adminGroups that `p` holds, in the list's order.
std::vector<std::string> adminGroupsHeld(const Process& p);

// The installer's own session, as far as `table` tells it.
struct OwnSession {
  // The installer was started from a session of the account: an ancestor runs as the account,
  // the login it descends from is the account's, it sits in the account's slice, or sudo or
  // pkexec was called by the account.
  bool inside = false;
  // The processes of that session, which are left running: the installer's ancestors; with
  // `inside`, also every process in the logind session or the terminal session of one of them,
  // and where an ancestor runs under the account's service manager (a terminal of its desktop),
  // every process of the account's sessions, which that desktop needs.
  std::set<long> pids;
  std::string name;  // "session 3" when logind knows it; empty otherwise
};

OwnSession ownSession(const ProcessTable& table);

// What EndAdminProcesses found and did.
struct AdminProcesses {
  std::vector<Process> ended;  // processes it ended, in the order found
  std::vector<Process> kept;   // processes of the installer's own session that hold a group
  std::string keptSession;     // the name of that session ("session 3"), if known
};

// How long EndAdminProcesses waits for processes to go after signalling them, and how it sleeps
// (tests record the sleeps instead).
struct EndingWait {
  std::chrono::milliseconds grace{5000};
  std::chrono::milliseconds interval{100};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: this thread sleeps
  int rounds = 4;  // one SIGTERM, then SIGKILL, for processes that others keep starting
};

// Ends the processes of `user` that hold a group of adminGroups, apart from the installer's own
// session: with `loginctl terminate-user` where the installer is not inside one of the account's
// sessions (and with terminate-session for the other sessions where it is), then with SIGTERM
// and SIGKILL to those still there. logind is asked first so that a session's other processes
// (a root shell opened with sudo in it) end too; the signals then end the account's processes
// that logind could not reach (no logind, or outside the account's sessions). A root process
// outside those sessions is not one of the account's and is left alone: it cannot be told from
// the display manager's session worker, which carries the same login. Fails, naming them, when
// processes still hold a group after the last round.
Result<AdminProcesses> EndAdminProcesses(System& s, const std::string& user, const EndingWait& wait = {});

// "bash (pid 1234), sleep (pid 1240) and 3 more": at most `shown` named.
std::string processList(const std::vector<Process>& processes, std::size_t shown = 5);

// The groups of adminGroups that any of `processes` holds, in the list's order.
std::vector<std::string> adminGroupsHeld(const std::vector<Process>& processes);

}  // namespace kdr::sys
