// A real run against a backend whose certificate this machine's clock does not accept: the
// run asks timedatectl (the sandbox's stand-in), waits for a time service that has not yet
// synchronised the clock, tries again, and ends naming the clock and the certificate's dates.
// These tests add accounts and write below /etc: they refuse to start outside scripts/sandbox.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/dated_certificate.h"
#include "tests/support/nginx_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_server.h"

extern char** environ;

namespace kdr::cmd {
namespace {

using sys::testing::readText;
using sys::testing::sh;
using sys::testing::stubLog;
using sys::testing::stubState;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const bool insideSandbox = sys::testing::requireSandbox();

struct Outcome {
  int status = -1;     // -1: killed, still running after five minutes
  std::string output;  // standard output and error together
};

// A whole run of the installer as root, with `extraEnv` in place of what the environment says
// for those names, and nothing on standard input.
Outcome runInstaller(const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argStrings = {KDR_INSTALL_EXE};
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extraEnv) replaced = replaced || entry.starts_with(x.substr(0, x.find('=') + 1));
    if (!replaced) envStrings.emplace_back(entry);
  }
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string outPath = "/tmp/kdr-clock-output";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  Outcome o;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return o;
  int ws = 0;
  // A bound on the test, not a verdict: the run itself waits a few seconds at most.
  auto deadline = std::chrono::steady_clock::now() + 5min;
  while (waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      o.output = readText(outPath);
      return o;
    }
    std::this_thread::sleep_for(20ms);
  }
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  o.output = readText(outPath);
  return o;
}

std::vector<std::string> timedatectlCalls() {
  std::vector<std::string> out;
  std::istringstream log(stubLog());
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("timedatectl")) out.push_back(line);
  }
  return out;
}

TEST(WrongClock, TheRunWaitsForTheTimeServiceAndNamesTheClock) {
  sh("printf 'NAME=\"Ubuntu\"\\nID=ubuntu\\nVERSION_ID=\"24.04\"\\n' >/etc/os-release");
  http::testing::TempDir dir;
  auto ca = http::testing::makeCertificates(dir.path());
  const auto tomorrow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 24h;
  const auto until = tomorrow + 24h * 365;
  http::testing::writeDatedCertificate(ca.caFile, dir / "ca.key", dir / "dated.pem", dir / "dated.key", tomorrow,
                                       until);
  http::testing::TestServer backend([](http::testing::ServerConn& c) { c.respond(200, "{}"); }, dir / "dated.pem",
                                    dir / "dated.key");
  const std::string base = backend.url("");
  const std::string port = base.substr(base.rfind(':') + 1);
  const std::string refusal = fmt::format(
      "kdr-install: calling enrol-intent endpoint: POST \"{}/machine/v1/enrol-intent\": TLS handshake with "
      "localhost:{}: certificate verify failed: certificate is not yet valid (valid from {} until {}; this machine's "
      "clock reads ",
      base, port, http::utcText(tomorrow), http::utcText(until));

  struct Case {
    std::string name;
    std::string state;  // the stand-in's files: NAME=VALUE ...
    std::vector<std::string> says;
    std::size_t asked;  // timedatectl show calls
  };
  const Case cases[] = {
      // Two answers "not yet", then synchronised: the run waits, tries again and finds that the
      // certificate itself is not valid yet.
      {"a time service that synchronises while the run waits", "synchronized-after=2",
       {"→ Submitting enrolment intent… \n  waiting for the clock to be synchronised with a time server…\n"
        "  waited ",
        "s for the clock to be synchronised with a time server\n… failed (",
        "); the clock is synchronised with a time server, so the certificate itself is not valid yet: if the date is "
        "right, the server's certificate must be replaced\n"},
       4},
      {"time synchronisation off", "ntp=no synchronized=no",
       {"→ Submitting enrolment intent… failed (",
        "); the clock is not synchronised with a time server: time synchronisation is off: if the date is wrong, "
        "turn it on (\"timedatectl set-ntp true\"; the network must let NTP through) or set the clock by hand "
        "(\"timedatectl set-time 'YYYY-MM-DD HH:MM:SS'\", in local time), then run kdr-install again\n"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = stubState("timedatectl");
    sh("rm -rf " + state + " && mkdir -p " + state + " && cd " + state + " && for kv in " + c.state +
       "; do echo \"${kv#*=}\" >\"${kv%%=*}\"; done");
    const std::size_t before = timedatectlCalls().size();
    Outcome run = runInstaller({"KDR_BASE_URL=" + base, "SSL_CERT_FILE=" + ca.caFile});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(refusal)) << run.output;
    for (const auto& part : c.says) EXPECT_THAT(run.output, HasSubstr(part));
    EXPECT_EQ(timedatectlCalls().size() - before, c.asked);
    EXPECT_TRUE(backend.requests().empty());
  }
}

}  // namespace
}  // namespace kdr::cmd
