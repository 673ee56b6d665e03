#include "cmd/kdr-install/runlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
            t + "command line: kdr-install --base-url https://[REDACTED]@api.test/x \"a b\"\n" +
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

// A step's line broken for a wait's lines, after a command of the step had been logged: the
// wait's lines follow the command, and the step's outcome comes on a line of its own.
TEST_F(RunLogTest, AStepLineBrokenForAWait) {
  {
    auto log = RunLog::Open(path, runLogLimit, fixedClock());
    ASSERT_TRUE(log.has_value()) << log.error().message();
    (*log)->console("\u2192 Installing Telegraf\u2026 ");
    (*log)->command({.program = "apt-get", .args = {"update"}, .hadInput = false, .outcome = "exit status 0",
                     .elapsed = {}, .output = ""});
    (*log)->console("\n");
    (*log)->console("  waiting for x\u2026\n");
    (*log)->console("  waited 3s for x\n");
    (*log)->console("\u2026 done (3.1s)\n");
  }
  const std::string t = "2025-12-15T12:00:00.123Z ";
  EXPECT_EQ(readText(path), t + "\u2192 Installing Telegraf\u2026\n" + t + "$ apt-get update\n" + t +
                                "  exit status 0 after 0.000s\n" + t + "  waiting for x\u2026\n" + t +
                                "  waited 3s for x\n" + t + "\u2026 done (3.1s)\n");
}

TEST_F(RunLogTest, AnOversizedLogKeepsItsNewestLinesAtTheStartOfARun) {
  std::string old;
  for (int i = 0; i < 200; ++i) old += "old line " + std::to_string(i) + "\n";
  {
    std::ofstream f(path);
    f << old;
  }
  chmod(path.c_str(), 0644);
  const std::size_t limit = old.size() - 1;
  {
    auto log = RunLog::Open(path, limit, fixedClock());
    ASSERT_TRUE(log.has_value());
    (*log)->finish({});
  }
  std::string now = readText(path);
  const std::string closing = "2025-12-15T12:00:00.123Z run finished: exit status 0\n";
  ASSERT_TRUE(now.ends_with(closing)) << now;
  std::string kept = now.substr(0, now.size() - closing.size());
  EXPECT_LE(kept.size(), limit / 2);
  EXPECT_GT(kept.size(), limit / 2 - 16);  // no more than one line short of it
  EXPECT_TRUE(old.ends_with(kept));
  EXPECT_TRUE(kept.starts_with("old line 1"));  // whole lines only
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
}

// Only the tail of an outsized log is read: a sparse 64 GiB one costs no more than a small one.
TEST_F(RunLogTest, AHugeLogIsCutWithoutReadingIt) {
  {
    std::ofstream f(path);
    f << "oldest line\n";
  }
  ASSERT_EQ(truncate(path.c_str(), std::int64_t(64) << 30), 0);
  {
    std::ofstream f(path, std::ios::app);
    f << "\nnewest line\n";
  }
  {
    auto log = RunLog::Open(path, runLogLimit, fixedClock());
    ASSERT_TRUE(log.has_value()) << log.error().message();
  }
  EXPECT_EQ(readText(path), "newest line\n");
}

// Where only root can write the log's directory, a link or a fifo at its path is root's own
// making (/dev/stderr is a link): neither followed nor replaced, and the run goes unlogged.
TEST_F(RunLogTest, WhatOnlyRootCouldHavePutThereIsLeftAlone) {
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  if (geteuid() != 0) GTEST_SKIP() << "the directory must be root's";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string what;
  };
  const std::string target = dir + "/target";
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(target, path); }, "a symbolic link"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, "a fifo"},
      {"directory", [&] { fs::create_directory(path); }, "a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    { std::ofstream(target) << "target\n"; }
    c.make();
    auto log = RunLog::Open(path, runLogLimit, fixedClock());
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().message(), "opening run log: " + path + " is " + c.what + "; it is left as it is");
    EXPECT_EQ(readText(target), "target\n");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

TEST(RunLogCommandLine, UserInformationOfEveryUrlIsRedacted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://s3cr3t-token@api.example", "https://[REDACTED]@api.example"},
      {"https://op:pa@ss@console.example/x", "https://[REDACTED]@console.example/x"},
      {"--base-url=https://u:pw@api.test/x", "--base-url=https://[REDACTED]@api.test/x"},
      {"--admin-url=http://t0k@127.0.0.1:8080", "--admin-url=http://[REDACTED]@127.0.0.1:8080"},
      {"https://api.example/x?to=a@b", "https://api.example/x?to=a@b"},  // not user information
      {"https://api.example", "https://api.example"},
      {"support@example.com", "support@example.com"},  // no URL
      {"run-step", "run-step"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(redactCommandLine({arg}), std::vector<std::string>{want}) << arg;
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
                                     ::testing::MatchesRegex("\u2026 done \\([0-9]+\\.[0-9]s\\)"),
                                     "run finished: exit status 0"));
}

}  // namespace
}  // namespace kdr::cmd
