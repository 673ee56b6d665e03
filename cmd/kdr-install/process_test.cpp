// Runs the built executable as a process. Every run here ends before the program changes
// anything: bad flags, a help request, unknown manual steps, the operating-system check on
// a machine that is not a supported Ubuntu, or elevation through stand-in pkexec and sudo
// programs that only record how they were called.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cmd/kdr-install/hooks.h"
#include "cmd/kdr-install/version.h"
#include "internal/config/config.h"
#include "internal/config/detect.h"

// What starts the executable: the executable itself, or a wrapper that runs it under an
// emulator when it was built for another architecture.
#ifndef KDR_INSTALL_RUN
#define KDR_INSTALL_RUN KDR_INSTALL_EXE
#endif

namespace kdr::cmd {
namespace {

const std::string banner = "kdr-install v0.12.0\n";
const std::string pausePromptText = "Press Enter to close\u2026";
const std::string pkexecNotice = "kdr-install: pkexec authorization failed; retrying via sudo...\n";
constexpr uid_t nobody = 65534;

struct Launch {
  std::vector<std::string> args;
  std::vector<std::string> env;  // the whole environment
  bool asNobody = false;         // drop to an ordinary user first (when run as root)
  bool mergeOutput = false;      // standard error into the standard output pipe, to see the order
};

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out, err;
};

// Starts the executable with standard input closed and collects its output.
Outcome start(const Launch& l) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(l.mergeOutput ? out[1] : err[1], 2);
    close(out[0]);
    close(err[0]);
    if (l.asNobody && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(125);
    }
    std::vector<char*> argv{const_cast<char*>(KDR_INSTALL_RUN)};
    for (const auto& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : l.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(KDR_INSTALL_RUN, argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, 30000) <= 0) {  // a run that hangs is a failure, not a stuck suite
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

int countLinesStartingWith(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

// A directory that is the whole PATH of the program under test, holding stand-ins for
// pkexec and sudo that log their arguments and exit with a chosen status (a negative one:
// end by that signal).
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kdr-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    chmod(dir.c_str(), 0777);  // the stand-ins may run as an ordinary user and write the log
    bin = dir + "/bin";
    std::filesystem::create_directory(bin);
    chmod(bin.c_str(), 0755);
    char real[PATH_MAX];
    ASSERT_NE(realpath(KDR_INSTALL_EXE, real), nullptr);
    exe = real;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void tool(const std::string& name, int status) {
    std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nprintf '" << name << "' >>" << dir << "/log\n"
                        << "printf ' [%s]' \"$@\" >>" << dir << "/log\n"
                        << "echo >>" << dir << "/log\n"
                        << (status < 0 ? "kill -" + std::to_string(-status) + " $$\n"
                                       : "exit " + std::to_string(status) + "\n");
    chmod(path.c_str(), 0755);
  }
  std::string log() {
    std::ifstream f(dir + "/log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Only PATH, and a run log of the test's own instead of the machine's.
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    extra.push_back("PATH=" + bin);
    extra.push_back("KDR_INSTALL_LOG=" + runLog());
    return extra;
  }
  std::string runLog() const { return dir + "/run.log"; }
  void requireRoot() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: as an ordinary user the program elevates first";
  }

  std::string dir, bin, exe;
};

TEST_F(ProcessTest, BadFlagsAndHelpEndWithOneErrorLine) {
  requireRoot();
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      {{"-h"}, "help requested"},
      {{"--help", "--base-url", "https://b.test"}, "help requested"},
      {{"--bogus"}, "unknown flag --bogus"},
      {{"--admin-url=https://a.test", "--base-url"}, "flag needs an argument: --base-url"},
      // The version request is no flag of the run: only alone does it answer.
      {{"--version", "--base-url", "https://b.test"}, "unknown flag --version"},
  };
  for (const auto& c : cases) {
    Outcome o = start({c.args, env()});
    EXPECT_EQ(o.status, 1) << c.wantErr;
    EXPECT_EQ(o.out, banner) << c.wantErr;
    EXPECT_TRUE(o.err.ends_with("kdr-install: " + c.wantErr + "\n")) << o.err;
    EXPECT_EQ(countLinesStartingWith(o.err, "kdr-install:"), 1) << o.err;
    EXPECT_NE(o.err.find("Usage of kdr-install:\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--base-url string"), std::string::npos) << o.err;
  }
}

TEST_F(ProcessTest, UnsupportedSystemFailsAtTheFirstCheck) {
  requireRoot();
  std::ifstream osRelease("/etc/os-release");
  Error want = config::CheckOSRelease(osRelease);
  if (!want) GTEST_SKIP() << "this machine is a supported Ubuntu; a full run would provision it";
  Outcome o = start({{"--base-url", "https://127.0.0.1:1"}, env()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(std::regex_replace(o.out, std::regex(R"(\(\d+\.\ds\))"), "(T)"),
            banner + "\u2192 Verifying operating system (Ubuntu \u2265 22.04)\u2026 failed (T)\n");
  EXPECT_EQ(o.err, "kdr-install: " + want.message() + "\n");
}

TEST_F(ProcessTest, PauseComesAfterTheErrorAndEndsAtClosedInput) {
  requireRoot();
  Launch l{{"--pause-on-exit", "--bogus", "--pause-on-exit"}, env()};
  l.mergeOutput = true;
  Outcome o = start(l);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.ends_with("kdr-install: unknown flag --bogus\n" + pausePromptText)) << o.out;
  EXPECT_EQ(o.out.rfind(banner, 0), 0u);
}

// Closing the terminal window must not end the root run: the hang-up signal is ignored from
// the banner on, which the pause at the end makes observable.
TEST_F(ProcessTest, HangUpIsIgnored) {
  requireRoot();
  signal(SIGPIPE, SIG_IGN);  // a program that died anyway must fail the test, not end it
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    char* argv[] = {const_cast<char*>(KDR_INSTALL_RUN), const_cast<char*>("--bogus"),
                    const_cast<char*>("--pause-on-exit"), nullptr};
    std::string path = "PATH=" + bin, runLogSetting = "KDR_INSTALL_LOG=" + runLog();
    char* envp[] = {path.data(), runLogSetting.data(), nullptr};
    execve(KDR_INSTALL_RUN, argv, envp);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string seen;
  char buf[4096];
  while (!seen.ends_with(pausePromptText)) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(seen.ends_with(pausePromptText)) << seen;
  kill(pid, SIGHUP);
  usleep(200 * 1000);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended by the hang-up signal";
  ASSERT_EQ(write(in[1], "\n", 1), 1);
  close(in[1]);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  close(out[0]);
}

TEST_F(ProcessTest, RunStepErrors) {
  requireRoot();
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
    bool pauses;
  } cases[] = {
      {{"run-step"}, "run-step: missing step name (see run-step --list)", false},
      {{"--pause-on-exit", "run-step"}, "run-step: missing step name (see run-step --list)", true},
      // The extra flag spoils the listing shortcut: "--list" becomes a step name.
      {{"run-step", "--list", "--pause-on-exit"}, "unknown step \"--list\" (see run-step --list)", true},
      {{"run-step", "Disable-Screen-Lock"}, "unknown step \"Disable-Screen-Lock\" (see run-step --list)", false},
  };
  for (const auto& c : cases) {
    Outcome o = start({c.args, env()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, banner + (c.pauses ? pausePromptText : "")) << c.wantErr;
    EXPECT_EQ(o.err, "kdr-install: " + c.wantErr + "\n");
  }
  EXPECT_EQ(log(), "");  // root never elevates
}

// The listing and the version answer an ordinary user at once: no elevation, no banner.
TEST_F(ProcessTest, ListingAndVersionNeedNoRoot) {
  tool("sudo", 0);
  tool("pkexec", 0);
  std::ostringstream steps;
  printManualSteps(steps);
  const std::string version =
      "kdr-install v" + std::string(config::Version) + " (linux/" + std::string(config::BuildArch) + ")\n";
  std::ostringstream verbose;
  printVersion(verbose, true);
  struct Case {
    std::vector<std::string> args;
    std::string wantOut;
  } cases[] = {
      {{"run-step", "--list"}, steps.str()},
      {{"--version"}, version},
      {{"--version", "--verbose"}, verbose.str()},
      {{"--verbose", "--version"}, verbose.str()},
  };
  for (const auto& c : cases) {
    Launch l{c.args, env({"DISPLAY=:0"})};
    l.asNobody = true;
    Outcome o = start(l);
    EXPECT_EQ(o.status, 0) << testing::PrintToString(c.args);
    EXPECT_EQ(o.out, c.wantOut);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(log(), "");
    EXPECT_FALSE(std::filesystem::exists(runLog()));
  }
}

TEST_F(ProcessTest, TheRootRunIsLoggedWithItsFinalError) {
  requireRoot();
  Outcome o = start({{"--bogus"}, env()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, banner);  // the console is as it always was
  std::ifstream f(runLog());
  std::stringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  EXPECT_NE(text.find(" ==== kdr-install run ====\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" version 0.12.0, architecture " + config::DetectArch() + ", host "), std::string::npos) << text;
  EXPECT_NE(text.find(" command line: kdr-install --bogus\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" kdr-install v0.12.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" run failed: unknown flag --bogus\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" run ended: exit status 1\n")) << text;
  struct stat st {};
  ASSERT_EQ(stat(runLog().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The check is its own command: no banner, no run log, its own exit statuses.
TEST_F(ProcessTest, CheckRefusesUnknownArgumentsBeforeLookingAtTheMachine) {
  requireRoot();
  Outcome o = start({{"--pause-on-exit", "check", "--verbose"}, env()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, pausePromptText);
  EXPECT_EQ(o.err, "kdr-install: check: unknown argument \"--verbose\" (usage: kdr-install check [--json])\n");
  EXPECT_FALSE(std::filesystem::exists(runLog()));
}

TEST_F(ProcessTest, OrdinaryUserElevates) {
  if (geteuid() == 0) {
    // The build tree must be reachable by the ordinary user the test switches to.
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
      _exit(access(exe.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) GTEST_SKIP() << "the executable is not reachable by nobody";
  }
  const std::vector<std::string> args{"--base-url", "https://b.test", "--pause-on-exit"};
  const std::string argText = " [" + exe + "] [--base-url] [https://b.test] [--pause-on-exit]\n";
  const std::string noSudo = "starting sudo: No such file or directory";
  struct Case {
    std::string name;
    std::map<std::string, int> tools;  // stand-in and its exit status; absent = not installed
    std::vector<std::string> extraEnv;
    int wantStatus;
    std::string wantLog, wantErr, wantOut;
  } cases[] = {
      {"sudo on a text console", {{"sudo", 7}, {"pkexec", 0}}, {}, 7, "sudo" + argText, "", ""},
      {"pkexec with a display", {{"sudo", 7}, {"pkexec", 0}}, {"DISPLAY=:0"}, 0, "pkexec" + argText, "", ""},
      {"pkexec 126 is passed on", {{"sudo", 0}, {"pkexec", 126}}, {"WAYLAND_DISPLAY=wayland-0"}, 126,
       "pkexec" + argText, "", ""},
      {"pkexec refused, sudo retried", {{"sudo", 3}, {"pkexec", 127}}, {"DISPLAY=:0"}, 3,
       "pkexec" + argText + "sudo" + argText, pkexecNotice, ""},
      {"pkexec missing, sudo retried", {{"sudo", 0}}, {"DISPLAY=:0"}, 0, "sudo" + argText, pkexecNotice, ""},
      {"sudo missing: the parent reports and pauses", {}, {}, 1, "",
       "kdr-install: acquiring root via sudo: " + noSudo + "\n", pausePromptText},
      {"both refused", {{"pkexec", 127}}, {"DISPLAY=:0"}, 1, "pkexec" + argText,
       pkexecNotice + "kdr-install: acquiring root: pkexec denied, sudo fallback also failed: " + noSudo + "\n",
       pausePromptText},
      {"pkexec run killed: not repeated through sudo", {{"sudo", 0}, {"pkexec", -9}}, {"DISPLAY=:0"}, 1,
       "pkexec" + argText, "kdr-install: the elevated run ended by signal 9 (Killed)\n", pausePromptText},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir + "/log");
    std::filesystem::remove(bin + "/sudo");
    std::filesystem::remove(bin + "/pkexec");
    for (const auto& [name, status] : c.tools) tool(name, status);
    Launch l{args, env(c.extraEnv)};
    l.asNobody = true;
    Outcome o = start(l);
    EXPECT_EQ(o.status, c.wantStatus) << c.name;
    EXPECT_EQ(log(), c.wantLog) << c.name;
    EXPECT_EQ(o.err, c.wantErr) << c.name;
    // The parent prints no banner; it pauses only when it failed itself.
    EXPECT_EQ(o.out, c.wantOut) << c.name;
  }
}

}  // namespace
}  // namespace kdr::cmd
