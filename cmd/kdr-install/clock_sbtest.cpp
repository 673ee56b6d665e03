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
#include "tests/support/installer_run.h"
#include "tests/support/nginx_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_server.h"

namespace kdr::cmd {
namespace {

using sys::testing::readText;
using sys::testing::sh;
using sys::testing::stubLog;
using sys::testing::stubState;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const bool insideSandbox = sys::testing::requireSandbox();

// A whole run of the installer as root, with `extraEnv` in place of what the environment says
// for those names, and nothing on standard input.
sys::testing::InstallerRun runInstaller(const std::vector<std::string>& extraEnv) {
  return sys::testing::runInstallerProcess({KDR_INSTALL_EXE}, extraEnv);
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
    sys::testing::InstallerRun run = runInstaller({"KDR_BASE_URL=" + base, "SSL_CERT_FILE=" + ca.caFile});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(refusal)) << run.output;
    for (const auto& part : c.says) EXPECT_THAT(run.output, HasSubstr(part));
    EXPECT_EQ(timedatectlCalls().size() - before, c.asked);
    EXPECT_TRUE(backend.requests().empty());
  }
}

}  // namespace
}  // namespace kdr::cmd
