/*
 * Starts child processes with posix_spawn, exchanges input and output with them over pipes, and
 * turns the way they end into an Error. ExecSystem::run goes through runStdin, which has command()
 * put the elevation prefix in front and adds the command and its shortened output to a failure.
 * spawnProcess resolves the program, sets up the pipes, spawns, lets pump move the data and
 * collects the exit status last. That order matters: pump watches for the child's exit without
 * reaping it, so waitpid must not run before pump has returned.
 */
#include "common/system/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/files.h"
#include "common/system/fd.h"
#include "common/system/system.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace kdr::sys {
namespace {

// stat follows symbolic links, so a link to a program counts. Any one of the three execute bits is
// enough (0755 passes, 0644 does not); whether this user may run the file only shows when it is
// spawned.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program to start for `name`, found on PATH as a shell would when it has no slash.
Result<std::string> lookPath(const std::string& name) {
  // A name with a slash is not checked here: if the file is missing, posix_spawn reports it. A
  // relative one is resolved in the child, after its change to opts.dir.
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    auto colon = path.find(':');
    // With no colon left, substr takes the whole rest. An empty element means the current
    // directory: "/a::/b" is searched as "/a", "." and "/b", and an unset PATH as "." alone.
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) {
      // A match in a relative element ends the search with an error, even if a later directory
      // holds the program too.
      if (candidate[0] != '/') {
        return fail(Error::New(fmt::format(
            "exec: {}: cannot run executable found relative to current directory", quote(name))));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(Error::New(fmt::format("exec: {}: executable file not found in $PATH", quote(name))));
}

// An entry without "=" is its own key, since find then returns npos and substr keeps everything.
std::string envKey(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// This process's environment with `extra` appended last, replacing entries of the same keys.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string key = envKey(*e);
    bool replaced = false;
    // Keys are compared whole: an extra "PATH=/x" drops the inherited PATH but leaves PATHEXT
    // alone.
    for (const auto& x : extra) replaced = replaced || envKey(x) == key;
    if (!replaced) out.emplace_back(*e);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers lead into the strings of `v`, which must therefore stay alive and unchanged while
// the result is in use. The closing null pointer is what ends an argument or environment array for
// exec.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Writing to a child that has closed its input must fail with EPIPE, not kill the installer:
// SIGPIPE is blocked on this thread while feeding input, and a signal raised meanwhile is
// consumed before the mask is restored.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else; the destructor must not swallow
    // it.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // A zero timeout takes the pending signal without waiting for another one.
        timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    // This has to follow the consuming above: unblocking with the signal still pending would
    // deliver it.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool wasPending_ = false;
};

// A daemon that the child starts may keep its output pipe open for ever: once the child has
// exited, its output is read for this long at most.
constexpr auto exitedChildGrace = std::chrono::seconds(2);
// How often the pump looks whether the child has exited.
constexpr auto exitCheckInterval = std::chrono::milliseconds(100);

bool hasExited(pid_t pid) {
  // With WNOHANG, waitid also returns 0 when the child is still running and then leaves si_pid 0,
  // hence the comparison with `pid`.
  siginfo_t info{};
  // WNOWAIT leaves the child for the waitpid that collects its status.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Feeds `input` to `in` (may be -1) while collecting everything from `out` (may be -1), until
// both are done or the grace after the child's exit has passed.
void pump(pid_t pid, Fd& in, const std::string& input, Fd& out, std::string& output) {
  using Clock = std::chrono::steady_clock;
  std::size_t written = 0;
  if (in.get() >= 0 && input.empty()) in.reset();
  // poll promises room for some bytes, not for all the rest. A blocking write of a large input
  // would stop the reading of `out`, and a child stuck on its full output pipe would never read
  // on: both would wait for ever.
  if (in.get() >= 0) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  SigpipeBlocked blocked;
  char buf[65536];
  std::optional<Clock::time_point> deadline;
  while (in.get() >= 0 || out.get() >= 0) {
    // Set once, when the exit is first noticed; output that still arrives does not extend it.
    if (!deadline && hasExited(pid)) deadline = Clock::now() + exitedChildGrace;
    auto wait = deadline ? *deadline - Clock::now() : Clock::duration(exitCheckInterval);
    if (wait <= Clock::duration::zero()) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (out.get() >= 0) fds[n++] = {out.get(), POLLIN, 0};
    if (in.get() >= 0) fds[n++] = {in.get(), POLLOUT, 0};
    // Rounded up, because 0.3 ms left would otherwise become a timeout of 0 and the loop would
    // spin until the deadline.
    int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (::poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out.get()) {
        // A hang-up reported without data also leads here: read then returns 0, which ends the
        // collecting.
        ssize_t r = ::read(out.get(), buf, sizeof buf);
        if (r > 0) {
          output.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          out.reset();
        }
      } else {
        ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // EINTR and EAGAIN leave the rest for the next round. Other errors, such as EPIPE from a
        // child that closed its input, drop the rest without reporting it; the exit status decides
        // whether the run failed.
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) in.reset();
      }
    }
  }
}

// The process's end as the installer reports it: empty for exit status 0.
Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::New(text);
  }
  return Error::New(fmt::format("exit status {}", status));
}

}  // namespace

std::string signalName(int sig) {
  // The index is the signal number in Linux's usual numbering, so the order must not change: 9
  // gives "killed", 11 "segmentation fault". Number 0 has no name, and numbers past the table,
  // such as 34, become "signal 34".
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return fmt::format("signal {}", sig);
}

std::string truncateOutput(std::string_view out) {
  constexpr std::size_t maxLines = 40;
  constexpr std::size_t maxBytes = 4096;
  std::string_view s = trimSpace(out);
  std::string_view kept = s;
  // Starts at 1 because the trimmed text has no line break after its last line. Going backwards
  // through 41 lines, the 40th break raises the count to 41, and the text after it is the 40 lines
  // to keep.
  std::size_t lines = 1;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] != '\n') continue;
    if (++lines > maxLines) {
      kept = s.substr(i + 1);
      break;
    }
  }
  // Applied to what the line limit left, and by bytes: it may cut within a line or a character. A
  // single line of 5000 bytes loses its first 904.
  if (kept.size() > maxBytes) kept = kept.substr(kept.size() - maxBytes);
  if (kept.size() == s.size()) return std::string(s);
  // The count covers both cuts but not the white space trimmed before, and the notice itself comes
  // on top of the 4096 bytes.
  return fmt::format("... (truncated {} bytes) ...\n{}", s.size() - kept.size(), kept);
}

ProcessResult spawnProcess(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& opts) {
  ProcessResult result;
  auto path = lookPath(program);
  if (!path) {
    result.err = path.error();
    return result;
  }

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  // O_CLOEXEC keeps the original descriptors out of the child; the copies dup2 makes do not
  // inherit the flag. A child that still held the write end of its own input would never see it
  // end.
  if (opts.input && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    result.err = pathError("fork/exec", *path, errno);
    return result;
  }
  Fd inRead(inPipe[0]), inWrite(inPipe[1]);
  bool capture = opts.output != ProcessOptions::Output::Discard;
  if (capture && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.err = pathError("fork/exec", *path, errno);
    return result;
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opts.input) {
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (opts.output == ProcessOptions::Output::Combined) {
    // Standard error shares the pipe of standard output, which is what keeps the two in write
    // order.
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Does not affect the program found on PATH: lookPath only returns absolute paths from there.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str());

  // The child starts with no blocked signals and SIGPIPE at its default, whatever this
  // process has set up for itself; ignored signals (SIGHUP) stay ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipeOnly);
  // Without these flags posix_spawn would ignore both signal sets.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The child sees the name as the caller gave it as argv[0], not the path found for it.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = opts.env.empty() ? std::vector<std::string>{}
                                                   : childEnvironment(opts.env);
  auto cargv = cStrings(argv);
  auto cenvp = cStrings(envp);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, cargv.data(),
                       opts.env.empty() ? environ : cenvp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, so `rc` is what goes into the
  // message.
  if (rc != 0) {
    result.err = pathError("fork/exec", *path, rc);
    return result;
  }
  result.started = true;
  // This process's copies of the child's ends must go before pumping: while outWrite is open here,
  // reading the output would never reach its end.
  inRead.reset();
  outWrite.reset();

  pump(pid, inWrite, opts.input.value_or(""), outRead, result.output);

  int status = 0;
  // The wait has no time limit: a child that closes its output but keeps running ends pump early
  // and is waited for here.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.err = Error::New(fmt::format("wait: {}", errnoText(errno)));
      return result;
    }
  }
  result.err = exitError(status);
  return result;
}

ExecSystem::Command ExecSystem::command(const std::string& name,
                                        const std::vector<std::string>& args) const {
  if (elevate.empty()) return {name, args};
  std::vector<std::string> full(elevate.begin() + 1, elevate.end());
  // The variable is set through env behind the prefix, because an elevating program such as sudo
  // may not pass on the environment it was given.
  full.insert(full.end(), {"env", "DEBIAN_FRONTEND=noninteractive", name});
  full.insert(full.end(), args.begin(), args.end());
  return {elevate.front(), std::move(full)};
}

Error ExecSystem::runStdin(const std::optional<std::string>& in, const std::string& name,
                           const std::vector<std::string>& args) const {
  Command cmd = command(name, args);
  ProcessOptions opts;
  opts.input = in;
  opts.env = {"DEBIAN_FRONTEND=noninteractive"};
  ProcessResult r = runProcess(cmd.program, cmd.args, opts);
  if (!r.err) return {};
  // Built from `name` and `args`, not from `cmd`, so the elevation prefix stays out of the
  // message. Without output the text ends in ": ".
  return errorf("{} {}: {}: {}", name, join(args, " "), r.err, truncateOutput(r.output));
}

Error ExecSystem::run(const std::string& name, const std::vector<std::string>& args) const {
  // nullopt, unlike an empty string, connects the child's input to the null device instead of a
  // pipe.
  return runStdin(std::nullopt, name, args);
}

}  // namespace kdr::sys
