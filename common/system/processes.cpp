/*
 * Builds a table of an account's processes and the installer's ancestors from /proc, signals
 * single processes of an account, and ends login sessions through loginctl. Three parsers work on
 * plain text and touch no file; Processes reads the files and feeds them. It first follows the
 * parents up from its own pid, then scans /proc and keeps what belongs to the account or to that
 * line. Processes come and go meanwhile, so one whose status can no longer be read is passed over
 * and is not an error. SignalProcess reads the status again, since a table may be out of date by
 * then.
 */
#include "common/system/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/exec.h"
#include "common/system/fd.h"
#include "common/system/files.h"
#include "common/system/users.h"

// Not named by every libc's headers; the numbers are the same on every architecture.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace kdr::sys {
namespace {

// The numbers at the start of `text`, split by blanks or tabs: "1000\t0\t0\t0" gives 1000, 0, 0,
// 0. The first word that is no number, or one too large for a long, ends the list, and what came
// before it is kept. Blank text gives an empty list.
std::vector<long> numbers(std::string_view text) {
  std::vector<long> out;
  while (true) {
    // from_chars skips no blanks itself, so they are removed before each number.
    text = trimSpace(text);
    if (text.empty()) return out;
    long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc()) return out;
    out.push_back(n);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
}

// A small file of /proc, read whole; nothing when the process has gone meanwhile.
std::optional<std::string> readProc(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  // Checked before each read, so the text can pass 64 KiB by less than one buffer.
  while (out.size() < (1u << 16)) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A process that ends after the open makes the read fail; it counts as gone, like a failed
    // open.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The whole value must be a number: "1000" gives 1000, while "1000x", an empty value and an unset
// variable give -1, which matches no account in Processes.
long envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return -1;
  long n = -1;
  std::string_view s(v);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : -1;
}

// "unset" in /proc/<pid>/loginuid.
constexpr long noLoginUid = 4294967295L;

}  // namespace

// Fields whose line is missing keep what `out` held before, so pass a fresh ProcessStatus. Only
// Uid and Gid are required; after a false result `out` may be partly filled.
bool parseProcessStatus(std::string_view text, ProcessStatus& out) {
  bool haveUids = false, haveGids = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline takes the rest of the text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Split at the first colon only, so a command name may contain more: "Name:\ta:b" gives the
    // name "a:b".
    std::string_view key = line.substr(0, colon), value = line.substr(colon + 1);
    if (key == "Name") {
      // The name is the rest of the line after the tab, unescaped but for "\n" and "\\".
      out.name = std::string(value.starts_with('\t') ? value.substr(1) : value);
    } else if (key == "State") {
      value = trimSpace(value);
      // Only the letter is kept: "S (sleeping)" becomes 'S'.
      out.state = value.empty() ? 0 : value[0];
    } else if (key == "PPid") {
      auto n = numbers(value);
      if (!n.empty()) out.ppid = n[0];
    } else if (key == "Uid") {
      out.uids = numbers(value);
      haveUids = !out.uids.empty();
    } else if (key == "Gid") {
      out.gids = numbers(value);
      haveGids = !out.gids.empty();
    } else if (key == "Groups") {
      out.groups = numbers(value);
    }
  }
  return haveUids && haveGids;
}

long sessionFromStat(std::string_view text) {
  // pid (comm) state ppid pgrp session ...: the command name may hold anything, blanks and
  // parentheses included, so the fields are counted from its last ')'.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return 0;
  auto fields = text.substr(close + 1);
  std::vector<std::string_view> words;
  // The four words are state, parent, process group and session. "77 (a) b (c) S 1 77 77 0 -1"
  // gives S, 1, 77, 77, and the last of them is the session.
  while (words.size() < 4) {
    fields = trimSpace(fields);
    if (fields.empty()) return 0;
    auto blank = fields.find(' ');
    words.push_back(fields.substr(0, blank));
    if (blank == std::string_view::npos) break;
    fields.remove_prefix(blank);
  }
  // The text ended early: "1 (x) S 0" has only two words after the name.
  if (words.size() < 4) return 0;
  auto n = numbers(words[3]);
  return n.empty() ? 0 : n[0];
}

std::string unitInUserSlice(std::string_view cgroups, long uid) {
  std::string_view path, v1;
  while (!cgroups.empty()) {
    auto nl = cgroups.find('\n');
    std::string_view line = cgroups.substr(0, nl);
    cgroups.remove_prefix(nl == std::string_view::npos ? cgroups.size() : nl + 1);
    // The unified hierarchy's line has the number 0 and no controller names, hence the two colons
    // in a row.
    if (line.starts_with("0::")) path = line.substr(3);
    auto first = line.find(':');
    // A cgroup v1 line reads "1:name=systemd:/path"; its number varies, so the match starts after
    // the first colon.
    if (first != std::string_view::npos && line.substr(first + 1).starts_with("name=systemd:")) {
      v1 = line.substr(first + 1 + std::string_view("name=systemd:").size());
    }
  }
  // Where systemd runs on cgroup v1, the unified path is "/" or absent.
  if (path.empty() || path == "/") path = v1;
  // The slashes on both sides matter: uid 100 does not match "user-1000.slice", and a process
  // directly in the slice, with nothing below it, gives an empty result.
  const std::string slice = fmt::format("/user-{}.slice/", uid);
  auto at = path.find(slice);
  if (at == std::string_view::npos) return {};
  std::string_view below = path.substr(at + slice.size());
  return std::string(below.substr(0, below.find('/')));
}

Result<ProcessTable> ExecSystem::Processes(const std::string& user) {
  auto account = lookupUser(user);
  if (!account) return fail(errorf("looking up user {}: {}", quote(user), account.error()));
  const long uid = static_cast<long>(account->uid);

  ProcessTable table;
  table.self = static_cast<long>(::getpid());
  // sudo and pkexec leave the caller's uid in these variables; either one is enough.
  table.startedByUser = envNumber("SUDO_UID") == uid || envNumber("PKEXEC_UID") == uid;

  // The installer's line of descent, found first: an ancestor need not be the account's.
  std::set<long> line;
  // Starts with this process and ends at parent 0, above pid 1. A pid met twice ends it as well,
  // so numbers reused during the walk cannot make it run forever.
  for (long pid = table.self; pid > 0 && line.insert(pid).second;) {
    auto text = readProc(fmt::format("/proc/{}/status", pid));
    ProcessStatus st;
    if (!text || !parseProcessStatus(*text, st)) break;
    pid = st.ppid;
  }

  // Many processes share the same groups, so each gid is looked up once. The references groupName
  // returns stay valid while the map grows.
  std::map<long, std::string> groupNames;
  auto groupName = [&](long gid) -> const std::string& {
    auto it = groupNames.find(gid);
    if (it != groupNames.end()) return it->second;
    auto g = lookupGroupId(static_cast<gid_t>(gid));
    // A gid without a name is shown as its number.
    return groupNames[gid] = g ? g->name : std::to_string(gid);
  };

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return fail(errorf("listing processes: {}", pathError("opendir", "/proc", errno)));
  while (dirent* e = ::readdir(dir.get())) {
    long pid = 0;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are entirely a positive number are processes; "self" or "meminfo" are not.
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    const std::string base = fmt::format("/proc/{}/", pid);
    auto status = readProc(base + "status");
    ProcessStatus st;
    if (!status || !parseProcessStatus(*status, st)) continue;  // gone meanwhile
    // Zombie or dead: it has ended and runs nothing any more.
    if (st.state == 'Z' || st.state == 'X') continue;
    // One match among the four uids is enough: sudo started by uid 1000 shows 1000, 0, 0, 0 and
    // still counts as the account's.
    bool ofUser = std::find(st.uids.begin(), st.uids.end(), uid) != st.uids.end();
    // An ancestor of another account stays in the table, with ofUser false.
    if (!ofUser && !line.contains(pid)) continue;

    Process p{.pid = pid, .ppid = st.ppid, .command = escapeControls(st.name), .ofUser = ofUser};
    // Each group once, the primary one first: gids 1000, 1000, 1000, 1000 and groups 4, 27, 1000
    // give 1000, 4, 27.
    std::vector<long> gids;
    for (long g : st.gids) {
      if (std::find(gids.begin(), gids.end(), g) == gids.end()) gids.push_back(g);
    }
    for (long g : st.groups) {
      if (std::find(gids.begin(), gids.end(), g) == gids.end()) gids.push_back(g);
    }
    for (long g : gids) p.groups.push_back(groupName(g));
    // This read and the two after it may fail one by one; the process is then still listed, with
    // that field at its default.
    if (auto login = readProc(base + "loginuid")) {
      auto n = numbers(*login);
      p.loginOfUser = !n.empty() && n[0] != noLoginUid && n[0] == uid;
    }
    if (auto cg = readProc(base + "cgroup")) p.unit = unitInUserSlice(*cg, uid);
    if (auto stat = readProc(base + "stat")) p.session = sessionFromStat(*stat);
    table.processes.push_back(std::move(p));
  }
  // readdir promises no order.
  std::sort(table.processes.begin(), table.processes.end(),
            [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return table;
}

// Success also covers the cases where nothing is sent: the process is gone, or none of its uids is
// the account's any more.
Error ExecSystem::SignalProcess(const std::string& user, long pid, int signal) {
  auto account = lookupUser(user);
  if (!account) return errorf("looking up user {}: {}", quote(user), account.error());
  // A process descriptor names this process and no other, even once its number is used again:
  // the process is looked at after it is opened, and only it is signalled.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd && errno == ESRCH) return {};
  auto text = readProc(fmt::format("/proc/{}/status", pid));
  ProcessStatus st;
  if (!text || !parseProcessStatus(*text, st)) return {};
  if (std::find(st.uids.begin(), st.uids.end(), static_cast<long>(account->uid)) == st.uids.end()) return {};
  // With `elevate` set, the kill command sends the signal instead of this process; signal 15 is
  // passed as "-15".
  if (!elevate.empty()) return run("kill", {fmt::format("-{}", signal), std::to_string(pid)});
  int rc = pidfd ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0))
                 : ::kill(static_cast<pid_t>(pid), signal);
  // ESRCH means the process ended after the check above, which is no error. errno still belongs to
  // the failed call here.
  if (rc != 0 && errno != ESRCH) {
    return errorf("sending {} to process {}: {}", signalName(signal), pid, errnoText(errno));
  }
  return {};
}

// `id` is logind's, such as "3" for session-3.scope, not the kernel's session number that
// Process::session holds.
Error ExecSystem::TerminateSession(const std::string& id) { return run("loginctl", {"terminate-session", id}); }

// Unlike terminate-session, this ends all sessions of the account at once.
Error ExecSystem::TerminateUser(const std::string& user) { return run("loginctl", {"terminate-user", user}); }

}  // namespace kdr::sys
