#include "cmd/kdr-install/runlog.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/kdr-install/logged_run.h"
#include "common/download/logger.h"
#include "common/system/exec.h"
#include "internal/ui/ui.h"

namespace kdr::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct RunLogTest : ::testing::Test {
  std::string dir;
  std::string path;

  void SetUp() override {
    char tmpl[] = "/tmp/kdr-runlog-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/kdr-install.log";
  }
  void TearDown() override { fs::remove_all(dir); }
};

RunLog::Clock fixedClock() {
  return [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'800'000'123)); };
}

TEST_F(RunLogTest, RecordsHeaderConsoleCommandsAndTheErrorChain) {
  {
    auto log = RunLog::Open(path, runLogLimit, fixedClock());
    ASSERT_TRUE(log.has_value()) << log.error().message();
    (*log)->header({.version = "0.12.0", .arch = "amd64",
                    .commandLine = {"kdr-install", "--base-url", "https://u:pw@api.test/x", "a b"},
                    .host = "kiosk-01"});
    (*log)->console("kdr-install v0.12.0\n\u2192 Installing Telegraf\u2026 ");
    (*log)->command({.program = "apt-get", .args = {"install", "-y", "telegraf"}, .hadInput = false,
                     .outcome = "exit status 100", .elapsed = std::chrono::milliseconds(1500),
                     .output = "E: one\nE: \x1b[2Jtwo"});
    (*log)->command({.program = "chpasswd", .args = {}, .hadInput = true, .outcome = "exit status 0",
                     .elapsed = {}, .output = ""});
    (*log)->console("failed (1.5s)\n");
    (*log)->finish(Error::New("apt-get install -y telegraf: exit status 100: E: one\nE: two"));
  }
  const std::string t = "2025-12-15T12:00:00.123Z ";
  EXPECT_EQ(readText(path),
            t + "==== kdr-install run ====\n" +
            t + "version 0.12.0, architecture amd64, host kiosk-01\n" +
            t + "command line: kdr-install --base-url https://u:[REDACTED]@api.test/x \"a b\"\n" +
            t + "kdr-install v0.12.0\n" +
            t + "\u2192 Installing Telegraf\u2026\n" +
            t + "$ apt-get install -y telegraf\n" +
            t + "  exit status 100 after 1.500s\n" +
            t + "  | E: one\n" +
            t + "  | E: \\x1b[2Jtwo\n" +
            t + "$ chpasswd <<< [REDACTED]\n" +
            t + "  exit status 0 after 0.000s\n" +
            t + "\u2026 failed (1.5s)\n" +
            t + "run failed: apt-get install -y telegraf: exit status 100: E: one\n" +
            t + "  E: two\n" +
            t + "run ended: exit status 1\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RunLogTest, AnOversizedLogLosesItsOlderHalfAtTheStartOfARun) {
  std::string old;
  for (int i = 0; i < 200; ++i) old += "old line " + std::to_string(i) + "\n";
  {
    std::ofstream f(path);
    f << old;
  }
  chmod(path.c_str(), 0644);
  {
    auto log = RunLog::Open(path, old.size() - 1, fixedClock());
    ASSERT_TRUE(log.has_value());
    (*log)->finish({});
  }
  std::string now = readText(path);
  EXPECT_EQ(now, newerHalf(old) + "2025-12-15T12:00:00.123Z run finished: exit status 0\n");
  EXPECT_THAT(now, Not(HasSubstr("old line 99\n")));
  EXPECT_THAT(now, HasSubstr("\nold line 199\n"));
  EXPECT_TRUE(now.starts_with("old line 1"));  // whole lines only
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(RunLogTest, ALogThatCannotBeOpenedCostsOneWarningNotTheRun) {
  std::ostringstream warn;
  bool ran = false;
  Error err = runLogged({"run-step", "x"}, [&] { ran = true; return Error::New("step failed"); },
                        dir + "/missing-dir/kdr-install.log", warn);
  EXPECT_TRUE(ran);
  EXPECT_EQ(err.message(), "step failed");
  std::string warning = warn.str();
  EXPECT_THAT(warning, HasSubstr("kdr-install: warning: opening run log: open " + dir + "/missing-dir/kdr-install.log"));
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
}

TEST_F(RunLogTest, ARunLogsItsConsoleAndCommandsButNoSecret) {
  std::ostringstream console;
  std::istringstream in;
  ui::UI u(console, in);
  std::ostringstream warn;
  Error err = runLogged({"--pause-on-exit"}, [&] {
        u.Info("Configuring RustDesk");
        sys::ProcessOptions opts;
        opts.secretArgs = {"pw-Secret-1"};
        opts.input = "customer:pw-Secret-2\n";
        sys::runProcess("sh", {"-c", "cat >/dev/null; echo \"$0\"; echo out-of-band", "pw-Secret-1"}, opts);
        return Error();
      }, path, warn);
  EXPECT_FALSE(err);
  EXPECT_EQ(warn.str(), "");
  EXPECT_EQ(console.str(), "Configuring RustDesk\n");  // the console itself is unchanged
  std::string log = readText(path);
  EXPECT_THAT(log, HasSubstr("command line: kdr-install --pause-on-exit\n"));
  EXPECT_THAT(log, HasSubstr(" Configuring RustDesk\n"));
  EXPECT_THAT(log, HasSubstr(" $ sh -c \"cat >/dev/null; echo \\\"$0\\\"; echo out-of-band\" [REDACTED] <<< [REDACTED]\n"));
  EXPECT_THAT(log, HasSubstr("  | [REDACTED]\n"));
  EXPECT_THAT(log, HasSubstr("  | out-of-band\n"));
  EXPECT_THAT(log, HasSubstr(" run finished: exit status 0\n"));
  EXPECT_THAT(log, Not(HasSubstr("pw-Secret")));

  // Outside the run nothing is copied any more.
  u.Info("after the run");
  EXPECT_THAT(readText(path), Not(HasSubstr("after the run")));
}

// A download's records join the log on lines of their own, between its step's line and the
// step's outcome, also when they do not go to standard error (on a terminal).
TEST_F(RunLogTest, ARunLogsItsDownloadsRecords) {
  std::ostringstream console;
  std::istringstream in;
  ui::UI u(console, in);
  std::ostringstream warn;
  download::setRecordsOnStandardError(false);
  Error err = runLogged({}, [&] {
        auto step = u.Step("Downloading RustDesk");
        download::defaultLogger().Info("starting download", {{"url", "https://h/r.deb"}, {"dest", "/d"}});
        download::defaultLogger().Info("download complete", {{"path", "/d/r.deb"}, {"filename", "r.deb"}});
        step.Done();
        return Error();
      }, path, warn);
  download::defaultLogger().Info("after the run", {});
  download::setRecordsOnStandardError(true);
  EXPECT_FALSE(err);

  std::vector<std::string> lines;
  std::istringstream log(readText(path));
  for (std::string line; std::getline(log, line);) lines.push_back(line.substr(line.find(' ') + 1));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 5, lines.end()),
              ::testing::ElementsAre("\u2192 Downloading RustDesk\u2026",
                                     "INFO starting download url=https://h/r.deb dest=/d",
                                     "INFO download complete path=/d/r.deb filename=r.deb",
                                     "\u2026 done (0.0s)", "run finished: exit status 0"));
}

}  // namespace
}  // namespace kdr::cmd
