/*
 * Takes the process from its arguments to its exit status. Listing and version requests are
 * answered first, without root; otherwise elevate starts the same executable with the same
 * arguments through pkexec or sudo, and that child comes through here again as root and does the
 * work. The parent then only passes on the child's status. A process that is already root goes on
 * to the check command or to a logged run. Errors and the pause go through finish, except for the
 * check command, which reports its own.
 */
#include "cmd/kdr-install/entry.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "cmd/kdr-install/check_command.h"
#include "cmd/kdr-install/driver.h"
#include "cmd/kdr-install/hooks.h"
#include "cmd/kdr-install/logged_run.h"
#include "cmd/kdr-install/runlog.h"
#include "cmd/kdr-install/version.h"
#include "internal/config/config.h"

extern char** environ;

namespace kdr::cmd {
namespace {

Error errnoError(int e) { return Error::New(std::error_code(e, std::generic_category()).message()); }

}  // namespace

bool hasPauseFlag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), PauseFlag) != args.end();
}

ChildExit runChild(const std::vector<std::string>& argv) {
  if (argv.empty()) return {-1, Error::New("no command to run")};
  std::vector<char*> cargv;
  // posix_spawnp wants char* pointers but does not write through them. They point into argv's
  // strings, which must stay alive until the call returns.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc != 0) return {-1, errorf("starting {}: {}", argv[0], errnoError(rc))};

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {-1, errorf("waiting for {}: {}", argv[0], errnoError(errno))};
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {0, {}};
    return {code, Error::New(fmt::format("{} exited with status {}", argv[0], code))};
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return {-1, Error::New(fmt::format("{} was ended by signal {} ({})", argv[0], sig, strsignal(sig))), sig};
}

Elevation elevate(long euid, const machine::Getenv& getenv, const std::string& executable,
                  const std::vector<std::string>& args, const ChildRunner& runChild, std::ostream& errOut) {
  machine::ElevationMethod method = machine::DecideElevation(euid, getenv);
  if (method == machine::ElevationRoot) return {};

  auto [code, runErr, signal] = runChild(machine::ElevationCommand(method, executable, args));
  // pkexec runs the installer in its own process: a signal there ended the installation itself
  // (a crash, the OOM killer), which must not run a second time through sudo.
  if (method == machine::ElevationPkexec && signal != 0) {
    return {false, 0, errorf("the elevated run ended by signal {} ({})", signal, strsignal(signal))};
  }
  // 127, or -1 without a signal, leads to sudo; every other code, 126 included, is passed on below
  // as the run's own result.
  if (method == machine::ElevationPkexec && (code == 127 || code == -1)) {
    errOut << "kdr-install: pkexec authorization failed; retrying via sudo...\n";
    errOut.flush();
    ChildExit sudo = runChild(machine::ElevationCommand(machine::ElevationSudo, executable, args));
    // A sudo child that ended with status 5 carries an error too, but its code is not -1, so 5 is
    // passed on. Only a child without an exit status makes this a failure to get root.
    if (!sudo.err || sudo.exitCode != -1) return {true, sudo.exitCode, {}};
    return {false, 0, errorf("acquiring root: pkexec denied, sudo fallback also failed: {}", sudo.err)};
  }
  if (!runErr || code != -1) return {true, code, {}};
  return {false, 0, errorf("acquiring root via {}: {}", method, runErr)};
}

int finish(const Error& err, bool pause, std::ostream& errOut, const std::function<void()>& pauseFn) {
  int status = 0;
  if (err) {
    errOut << "kdr-install: " << err.message() << "\n";
    errOut.flush();
    status = 1;
  }
  // The pause comes after the error is flushed, so that the message is on screen while the window
  // waits.
  if (pause) pauseFn();
  return status;
}

void pausePrompt(int in, std::ostream& out) {
  out << "Press Enter to close\u2026";
  out.flush();
  // A reader of its own: whatever the console already buffered from standard input is
  // not seen here.
  char buf[4096];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A line longer than the buffer, or input arriving in pieces, simply takes another round.
    if (n <= 0 || std::memchr(buf, '\n', static_cast<std::size_t>(n))) return;
  }
}

Result<std::string> ownExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail(errorf("readlink /proc/self/exe: {}", errnoError(errno)));
  // readlink cuts a long path without saying so and adds no terminator, so a completely filled
  // buffer is taken as truncated.
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    return fail(Error::New("readlink /proc/self/exe: path too long"));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

int entryMain(const std::vector<std::string>& args) {
  if (isRunStepList(args)) {
    printManualSteps(std::cout);
    std::cout.flush();
    return 0;
  }
  // Like the run-step listing, the version needs no root and prints no banner.
  if (auto v = versionRequest(args); v != VersionRequest::None) {
    printVersion(std::cout, v == VersionRequest::Verbose);
    std::cout.flush();
    return 0;
  }

  bool pause = hasPauseFlag(args);
  auto pauseFn = [] { pausePrompt(STDIN_FILENO, std::cout); };

  auto exe = ownExecutablePath();
  if (!exe) {
    return finish(errorf("determining own path for elevation: {}", exe.error()), pause, std::cerr, pauseFn);
  }

  // args goes on with the pause flag still in it, which is how the elevated child comes to do the
  // pausing.
  Elevation e = elevate(static_cast<long>(geteuid()), config::environment, *exe, args, runChild);
  if (e.err) return finish(e.err, pause, std::cerr, pauseFn);
  // The elevated child has printed its own error and handled the pause itself.
  if (e.ran) return e.code;

  if (isCheckCommand(args)) {
    int status = runCheckCommand(args, std::cout, std::cerr);
    if (pause) pauseFn();
    return status;
  }
  return finish(runLogged(args, [&] { return run(args); }, runLogLocation()), pause, std::cerr, pauseFn);
}

}  // namespace kdr::cmd
