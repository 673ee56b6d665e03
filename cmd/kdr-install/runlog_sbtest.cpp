// The run log of a real root run when something already stands at its path. /var/log is made
// root:kdrlog 0775, as Ubuntu's is root:syslog 0775, and a member of that group prepares what a
// user who can write there might; the operator may also name a device with KDR_INSTALL_LOG.
// These tests add accounts and change /var/log: they refuse to start outside scripts/sandbox.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/installer_run.h"
#include "tests/support/sandbox.h"

namespace kdr::cmd {
namespace {

using sys::testing::readText;
using sys::testing::sh;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const bool insideSandbox = sys::testing::requireSandbox();

const std::string logPath = "/var/log/kdr-install.log";
// What the command line carries: user information that must not reach the log.
const std::vector<std::string> args = {"run-step", "no-such-step", "--base-url", "https://s3cr3t-token@api.example",
                                       "--admin-url=https://op:pa@ss@console.example/x"};

using Outcome = sys::testing::InstallerRun;

// Runs the installer as root with `args` (an unknown step: it fails at once, after logging its
// header and its error), killing it after 20 seconds: a run that blocks on the log must end.
Outcome runInstaller(const std::vector<std::string>& extraEnv) {
  std::vector<std::string> command = {KDR_INSTALL_EXE};
  command.insert(command.end(), args.begin(), args.end());
  return sys::testing::runInstallerProcess(command, extraEnv, 20s, {"KDR_INSTALL_LOG"});
}

struct Status {
  bool exists = false;
  mode_t type = 0;
  unsigned mode = 0;
  uid_t uid = 0;
  nlink_t links = 0;
  std::string content;
};

Status statusOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mode & S_IFMT, st.st_mode & 07777u, st.st_uid, st.st_nlink,
          S_ISREG(st.st_mode) ? readText(path) : ""};
}

class RunLogPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sh("getent group kdrlog >/dev/null || groupadd kdrlog");
    sh("id kdrlogger >/dev/null 2>&1 || useradd --create-home --groups kdrlog kdrlogger");
    sh("chgrp kdrlog /var/log && chmod 0775 /var/log");
  }
  // Runs `command` as the member of the log directory's group.
  static void asUser(const std::string& command) { sh("runuser -u kdrlogger -- sh -c '" + command + "'"); }
};

TEST_F(RunLogPath, WhatStandsAtThePathIsReplacedOrWrittenButNeverFollowed) {
  // A file the path must not lead to: its status and bytes stay as they were.
  struct Victim {
    std::string path;
    std::function<void()> make;
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string replaced;  // what the warning names; "" when the path is used as it is
    std::vector<std::string> env = {};
    std::string victim = "";
  };
  const Case cases[] = {
      {"a file of another owner",
       [] { asUser("printf \"planted\\n\" >" + logPath + " && chmod 0644 " + logPath); }, "a file of another owner"},
      {"a hard link to a file of the user's",
       [] { asUser("printf \"mine\\n\" >/var/log/kdrlogger-file && ln /var/log/kdrlogger-file " + logPath); },
       "a file of another owner", {}, "/var/log/kdrlogger-file"},
      // Made by root here: where hard links are not protected, a user can link root's files.
      {"a hard link to a file of root's",
       [] { sh("printf 'victim\\n' >/var/log/kdr-victim && chmod 0644 /var/log/kdr-victim && ln /var/log/kdr-victim " +
               logPath); },
       "a file with other links", {}, "/var/log/kdr-victim"},
      {"a fifo", [] { asUser("mkfifo -m 0666 " + logPath); }, "a fifo"},
      {"a symbolic link to a root-only file", [] { asUser("ln -s /etc/shadow " + logPath); }, "a symbolic link", {},
       "/etc/shadow"},
      {"a symbolic link to a missing file", [] { asUser("ln -s /home/kdrlogger/collected " + logPath); },
       "a symbolic link", {}, "/home/kdrlogger/collected"},
      {"a socket",
       [] { asUser("python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind(\\\"" + logPath + "\\\")\""); },
       "a socket"},
      {"root's own log", [] { sh("printf 'earlier run\\n' >" + logPath + " && chmod 0644 " + logPath); }, ""},
      // A null device of the sandbox's own (the host's /dev is shared): the operator silencing
      // the log. It is written to, never chmod-ed.
      {"a null device named by KDR_INSTALL_LOG", [] { sh("mknod -m 0666 /tmp/kdr-null c 1 3"); }, "",
       {"KDR_INSTALL_LOG=/tmp/kdr-null"}, "/tmp/kdr-null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -rf " + logPath + " /var/log/kdrlogger-file /var/log/kdr-victim /tmp/kdr-null");
    c.prepare();
    Status victimBefore = c.victim.empty() ? Status{} : statusOf(c.victim);

    Outcome o = runInstaller(c.env);
    ASSERT_TRUE(o.ended) << "the run did not end within 20 s";
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_THAT(o.output, HasSubstr("kdr-install: unknown step \"no-such-step\""));
    if (!c.victim.empty()) {
      Status after = statusOf(c.victim);
      EXPECT_EQ(after.exists, victimBefore.exists);
      EXPECT_EQ(after.type, victimBefore.type);
      EXPECT_EQ(after.mode, victimBefore.mode);
      EXPECT_EQ(after.uid, victimBefore.uid);
      EXPECT_TRUE(after.content == victimBefore.content);
    }
    if (!c.env.empty()) {
      EXPECT_THAT(o.output, Not(HasSubstr("warning")));
      EXPECT_FALSE(statusOf(logPath).exists);
      continue;
    }

    Status log = statusOf(logPath);
    ASSERT_EQ(log.type, S_IFREG);
    EXPECT_EQ(log.uid, 0u);
    EXPECT_EQ(log.mode, 0600u);
    EXPECT_EQ(log.links, 1u);
    EXPECT_THAT(log.content, HasSubstr(" ==== kdr-install run ====\n"));
    EXPECT_THAT(log.content, HasSubstr(" run ended: exit status 1\n"));
    EXPECT_THAT(log.content, HasSubstr("--base-url https://[REDACTED]@api.example "
                                       "--admin-url=https://[REDACTED]@console.example/x\n"));
    for (const char* secret : {"s3cr3t-token", "pa@ss", "op:"}) EXPECT_THAT(log.content, Not(HasSubstr(secret)));
    if (c.replaced.empty()) {
      EXPECT_TRUE(log.content.starts_with("earlier run\n"));
      EXPECT_THAT(o.output, Not(HasSubstr("warning")));
    } else {
      EXPECT_THAT(log.content, Not(HasSubstr("planted")));
      EXPECT_THAT(log.content, HasSubstr(" this log replaced " + c.replaced + " that stood at its path\n"));
      EXPECT_THAT(o.output, HasSubstr("kdr-install: warning: " + c.replaced + " stood at the run log's path " +
                                      logPath + "; it was replaced by a new log, unread\n"));
    }
  }
  // No temporary file is left beside the log.
  EXPECT_EQ(sh("find /var/log -maxdepth 1 -name '.kdr-install.log-*'"), "");
}

// A reader waiting on a fifo at the log's path gets nothing of the run.
TEST_F(RunLogPath, AFifoWithAReaderGetsNothing) {
  sh("rm -rf " + logPath + " /tmp/kdr-fifo-read");
  asUser("mkfifo -m 0666 " + logPath);
  sh("(timeout 30 runuser -u kdrlogger -- cat " + logPath + " >/tmp/kdr-fifo-read &) ; sleep 0.2");
  Outcome o = runInstaller({});
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1) << o.output;
  sh("sleep 0.2");
  EXPECT_EQ(readText("/tmp/kdr-fifo-read"), "");
  EXPECT_EQ(statusOf(logPath).type, S_IFREG);
}

}  // namespace
}  // namespace kdr::cmd
