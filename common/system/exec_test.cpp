/*
 * Runs small scripts as child processes and checks what comes back: output, exit causes, start
 * errors, environment and the messages built from them. FakeTools puts the scripts into a
 * directory that becomes the whole PATH, so a bare name finds nothing else, and scripts call real
 * programs by absolute path. Tests of runProcess look at the raw result, the Runner tests at
 * ExecSystem's commands and messages, and the last one at what the command observer is told.
 */
#include "common/system/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fake_tools.h"
#include "common/system/system.h"

namespace kdr::sys {
namespace {

using testing::FakeTools;
using testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// Numbered lines without a final line break, each filled up with dots to `width`; a width of 0
// adds none. lines(1, 2, 8) gives "line1..." and "line2...".
std::string lines(int from, int to, std::size_t width = 0) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (!out.empty()) out += "\n";
    std::string line = "line" + std::to_string(i);
    if (line.size() < width) line += std::string(width - line.size(), '.');
    out += line;
  }
  return out;
}

TEST(TruncateOutput, KeepsTheLastFortyLinesAndFourKilobytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The two letters show which end survives: all 904 bytes of "a" must go and all 4096 of "b"
  // stay.
  std::string long5000 = std::string(904, 'a') + std::string(4096, 'b');
  // The whole text has 41 * 200 + 40 = 8240 bytes, so the notice must count 8240 - 4096 = 4144,
  // the line cut included.
  std::string wide = lines(1, 41, 200);  // 40 kept lines are 8039 bytes: the byte cut applies
  std::string wideKept = wide.substr(wide.size() - 4096);
  const Case cases[] = {
      {"41 lines drop the first and its line break", lines(1, 41),
       "... (truncated 6 bytes) ...\n" + lines(2, 41)},
      {"40 lines stay, trimmed", "\n  " + lines(1, 40) + "\n\n", lines(1, 40)},
      {"one 5000-byte line keeps its last 4096 bytes", long5000,
       "... (truncated 904 bytes) ...\n" + std::string(4096, 'b')},
      {"white space only is empty", " \n\t\r\n ", ""},
      {"nothing is empty", "", ""},
      {"lines and bytes both cut", wide,
       "... (truncated " + std::to_string(wide.size() - 4096) + " bytes) ...\n" + wideKept},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateOutput(c.in), c.want) << c.name;
  }
}

TEST(TruncateOutput, CutCountsBytesEvenInsideACharacter) {
  std::string in = "x";
  for (int i = 0; i < 2048; ++i) in += "\xc3\xa9";  // é, two bytes each
  in += "z";                                         // 4098 bytes in all
  // The two bytes dropped are the "x" and the first half of the first é, so the kept text starts
  // in the middle of a character.
  EXPECT_EQ(truncateOutput(in), "... (truncated 2 bytes) ...\n" + in.substr(2));
}

TEST(RunProcess, ReportsHowTheCommandEnded) {
  struct Case {
    const char* name;
    std::string body;
    std::string cause;  // empty: success
  };
  // The scripts signal themselves through $$. The core limit of 0 is there because a dumped core
  // would add " (core dumped)" to the cause.
  const Case cases[] = {
      {"success", "exit 0", ""},
      {"exit status", "exit 3", "exit status 3"},
      {"killed", "kill -KILL $$", "signal: killed"},
      {"terminated", "kill -TERM $$", "signal: terminated"},
      {"segmentation fault", "ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
      {"hangup", "kill -HUP $$", "signal: hangup"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.add("tool", c.body);
    ProcessResult r = runProcess("tool", {});
    EXPECT_TRUE(r.started) << c.name;
    EXPECT_EQ(r.err.message(), c.cause) << c.name;
  }
}

TEST(RunProcess, StartErrors) {
  FakeTools tools;
  // The file is on PATH but loses its execute bits below, so the lookup passes over it and ends as
  // if it were absent.
  std::string script = tools.add("not-executable");
  ::chmod(script.c_str(), 0644);

  ProcessResult missing = runProcess("no-such-tool", {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.err.message(), R"(exec: "no-such-tool": executable file not found in $PATH)");

  ProcessResult notExec = runProcess("not-executable", {});
  EXPECT_FALSE(notExec.started);
  EXPECT_THAT(notExec.err.message(), HasSubstr("executable file not found in $PATH"));

  // A path with a slash skips the PATH lookup; the error therefore comes from the spawn and has
  // its wording.
  std::string absent = tools.dir.file("absent");
  ProcessResult path = runProcess(absent, {});
  EXPECT_FALSE(path.started);
  EXPECT_EQ(path.err.message(), "fork/exec " + absent + ": no such file or directory");
}

TEST(RunProcess, OutputStreamsShareOneBufferInWriteOrder) {
  FakeTools tools;
  // The streams alternate, so two separately collected buffers joined afterwards could not give
  // the expected text.
  tools.add("tool", "echo one; echo two >&2; echo three; echo four >&2");
  ProcessOptions combined;
  EXPECT_EQ(runProcess("tool", {}, combined).output, "one\ntwo\nthree\nfour\n");

  ProcessOptions stdoutOnly;
  stdoutOnly.output = ProcessOptions::Output::StdoutOnly;
  EXPECT_EQ(runProcess("tool", {}, stdoutOnly).output, "one\nthree\n");

  ProcessOptions discard;
  discard.output = ProcessOptions::Output::Discard;
  EXPECT_EQ(runProcess("tool", {}, discard).output, "");
}

TEST(RunProcess, InputIsTheGivenBytesOrNothing) {
  FakeTools tools;
  tools.add("echo-input", "exec /bin/cat");
  tools.add("ignore-input", "exit 0");

  // Without input the program sees end of file at once instead of waiting on a terminal.
  EXPECT_EQ(runProcess("echo-input", {}).output, "");

  // Large enough to fill both pipes: feeding and collecting must go on together.
  std::string big(3 * 1024 * 1024, 'x');
  // A line break every 1000 bytes makes the content less uniform, so that lost or misplaced blocks
  // are more likely to show.
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  ProcessOptions in;
  in.input = big;
  ProcessResult echoed = runProcess("echo-input", {}, in);
  EXPECT_FALSE(echoed.err);
  EXPECT_EQ(echoed.output, big);

  // A program that leaves its input unread ends the feeding; the installer is not killed.
  ProcessResult ignored = runProcess("ignore-input", {}, in);
  EXPECT_FALSE(ignored.err) << ignored.err.message();
}

// A maintainer script that starts a service without detaching it leaves the service holding
// the output pipe: the run must end when the script does, not when the service does.
TEST(RunProcess, ADaemonHoldingTheOutputDoesNotHoldTheRun) {
  FakeTools tools;
  // sleep inherits both output streams and keeps the pipe open for 120 seconds. Its process number
  // goes into a file beside the script, since the script itself is gone when the test needs it.
  tools.add("starts-daemon",
            "echo started; /bin/sleep 120 & echo $! >\"${0%/*}/daemon.pid\"; echo done >&2; exit 3");
  ProcessResult r = runProcess("starts-daemon", {});
  // The daemon outlives the run: the run did not wait for it to end.
  pid_t daemon = std::stoi(testing::readText(tools.dir.file("daemon.pid")));
  // Signal 0 is not delivered; it only tells whether the process exists.
  EXPECT_EQ(::kill(daemon, 0), 0);
  ::kill(daemon, SIGKILL);
  EXPECT_EQ(r.err.message(), "exit status 3");
  // Everything written before the script's exit is still collected, from both streams.
  EXPECT_EQ(r.output, "started\ndone\n");
}

TEST(RunProcess, WorkingDirectoryAndArguments) {
  FakeTools tools;
  tools.add("tool", "pwd; for a in \"$@\"; do echo \"[$a]\"; done");
  ProcessOptions opts;
  opts.dir = tools.dir.path;
  // A shell would split, drop or expand these four arguments; here each must arrive as it is. The
  // expected first line is the working directory.
  ProcessResult r = runProcess("tool", {"a b", "", "$HOME", "*"}, opts);
  EXPECT_EQ(r.output, tools.dir.path + "\n[a b]\n[]\n[$HOME]\n[*]\n");
}

TEST(Runner, EnvironmentGetsNoninteractiveFrontendReplacingAnInheritedOne) {
  ScopedEnv frontend("DEBIAN_FRONTEND", "dialog");
  FakeTools tools;
  tools.add("apt-get", "/usr/bin/env > \"${0%/*}/env.txt\"");
  // A second file for systemctl keeps the environment of a query apart from that of the apt-get
  // run.
  tools.add("systemctl", "/usr/bin/env > \"${0%/*}/env-direct.txt\"");
  ExecSystem sys;
  ASSERT_FALSE(sys.AptUpdate());
  std::string env = testing::readText(tools.dir.file("env.txt"));
  EXPECT_THAT(env, HasSubstr("DEBIAN_FRONTEND=noninteractive\n"));
  EXPECT_THAT(env, Not(HasSubstr("DEBIAN_FRONTEND=dialog")));
  EXPECT_THAT(env, HasSubstr("PATH=" + tools.dir.path + "\n"));  // the rest is inherited

  // Queries run with the environment unchanged.
  ASSERT_TRUE(sys.ServiceActive("ssh").has_value());
  EXPECT_THAT(testing::readText(tools.dir.file("env-direct.txt")),
              HasSubstr("DEBIAN_FRONTEND=dialog\n"));
}

TEST(Runner, FailureMessageNamesTheCommandCauseAndOutput) {
  FakeTools tools;
  tools.add("systemctl", "echo 'Failed to enable unit: Unit file telegraf.service does not exist.' >&2; exit 1");
  tools.add("chpasswd", "exit 1");
  // Prints only blanks, which are trimmed away: the message must end after the colon and its
  // space.
  tools.add("quiet", "echo '   '; exit 4");
  ExecSystem sys;
  EXPECT_EQ(sys.EnableService("telegraf").message(),
            "systemctl enable telegraf: exit status 1: Failed to enable unit: Unit file "
            "telegraf.service does not exist.");
  // No arguments: the program name, a blank, then the colon.
  EXPECT_EQ(sys.run("chpasswd", {}).message(), "chpasswd : exit status 1: ");
  EXPECT_EQ(sys.run("quiet", {"x"}).message(), "quiet x: exit status 4: ");
  // A program that never started is reported in the same form, with the start error as cause and
  // no output behind it.
  EXPECT_EQ(sys.run("missing", {"a", "b"}).message(),
            R"(missing a b: exec: "missing": executable file not found in $PATH: )");
}

TEST(Runner, ElevationPrefixComesFirstAndMessagesNameOnlyTheCommand) {
  FakeTools tools;
  std::string elevate = tools.add("elevate", "exit 0");
  ExecSystem plain;
  auto cmd = plain.command("systemctl", {"enable", "ssh"});
  EXPECT_EQ(cmd.program, "systemctl");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"enable", "ssh"}));

  // The first word of the prefix becomes the program and the others its leading arguments, ahead
  // of env and the real command.
  ExecSystem prefixed({"p1", "p2"});
  cmd = prefixed.command("systemctl", {"enable", "ssh"});
  EXPECT_EQ(cmd.program, "p1");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"p2", "env", "DEBIAN_FRONTEND=noninteractive",
                                                "systemctl", "enable", "ssh"}));

  // This script exits at once and never runs systemctl; the test only wants the argument list it
  // was started with.
  ExecSystem recorded({elevate, "-n"});
  ASSERT_FALSE(recorded.run("systemctl", {"enable", "ssh"}));
  ASSERT_EQ(tools.calls().size(), 1u);
  EXPECT_EQ(tools.calls()[0], (std::vector<std::string>{"elevate", "-n", "env",
                                                        "DEBIAN_FRONTEND=noninteractive",
                                                        "systemctl", "enable", "ssh"}));

  tools.add("deny", "echo 'a password is required'; exit 1");
  ExecSystem denied({tools.dir.file("deny"), "-n"});
  // The output comes from the prefix program, yet the message names systemctl and mentions neither
  // "deny" nor "-n".
  EXPECT_EQ(denied.run("systemctl", {"enable", "ssh"}).message(),
            "systemctl enable ssh: exit status 1: a password is required");
}

}  // namespace
}  // namespace kdr::sys

namespace kdr::sys {
namespace {

// The observer sees every command once, however it ended, with secrets already gone.
TEST(CommandObserver, SeesHowEachCommandEndedWithSecretsRedacted) {
  FakeTools tools;
  tools.add("tool", "echo \"said $1\"; exit 3");
  std::vector<CommandRecord> seen;
  // The observer holds a reference to `seen`, so it has to be removed before the test ends.
  setCommandObserver([&](const CommandRecord& r) { seen.push_back(r); });
  ProcessOptions secret;
  secret.secretArgs = {"hunter2"};
  // The input contains the secret as well, but the record only tells that there was input.
  secret.input = "hunter2\n";
  // The secret is just a part of this argument: the part is replaced and "--password=" stays
  // readable.
  runProcess("tool", {"--password=hunter2"}, secret);
  // Never starts, and must be reported all the same, with the start error as its outcome.
  runProcess("no-such-tool", {"a"});
  setCommandObserver({});
  // Runs after the removal; a third record would show that the observer was still installed.
  runProcess("tool", {"unseen"});

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].program, "tool");
  EXPECT_EQ(seen[0].args, std::vector<std::string>{"--password=[REDACTED]"});
  EXPECT_TRUE(seen[0].hadInput);
  EXPECT_EQ(seen[0].outcome, "exit status 3");
  // The script repeats its argument, so the output has to be redacted too.
  EXPECT_EQ(seen[0].output, "said --password=[REDACTED]");
  EXPECT_EQ(seen[1].outcome, R"(exec: "no-such-tool": executable file not found in $PATH)");
  EXPECT_FALSE(seen[1].hadInput);
}

}  // namespace
}  // namespace kdr::sys
