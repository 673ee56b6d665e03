/*
 * Tests the entry's pieces one at a time, without gaining root. elevate is driven through a table:
 * a scripted runner stands in for the child processes, and each case compares the commands
 * started, the outcome and the notice. runChild is tested with small real programs, finish with a
 * callback that writes a marker, and pausePrompt with pipes in place of a terminal.
 */
#include "cmd/kdr-install/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <sstream>
#include <thread>

namespace kdr::cmd {
namespace {

// The map is captured by value, so the returned function stays valid after the caller's map is
// gone. An unknown name gives an empty string.
machine::Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Answers each child start with the next scripted exit and records the command lines.
struct FakeRunner {
  std::deque<ChildExit> exits;
  std::vector<std::vector<std::string>> started;
  ChildExit operator()(const std::vector<std::string>& argv) {
    started.push_back(argv);
    // A start beyond the script does not crash; it is already recorded above, so the comparison of
    // command lines shows it.
    if (exits.empty()) return {-1, Error::New("unexpected start")};
    ChildExit e = exits.front();
    exits.pop_front();
    return e;
  }
};

const std::string notice = "kdr-install: pkexec authorization failed; retrying via sudo...\n";

TEST(Elevate, DecisionsAndFallbacks) {
  const std::string exe = "/usr/local/bin/kdr-install";
  const std::vector<std::string> args{"--base-url", "https://b.test", "--pause-on-exit"};
  // Both expected command lines carry every argument unchanged, the pause flag included, since the
  // elevated child acts on it.
  const std::vector<std::string> viaSudo{"sudo", exe, "--base-url", "https://b.test", "--pause-on-exit"};
  const std::vector<std::string> viaPkexec{"pkexec", exe, "--base-url", "https://b.test", "--pause-on-exit"};
  const std::map<std::string, std::string> display{{"DISPLAY", ":0"}};
  const Error cause = Error::New("not found");

  // wantStarted tells a retry from a plain result: pkexec followed by sudo means that the fallback
  // ran. Of want, only ran and code are compared; the expected message is in wantErr.
  struct Case {
    std::string name;
    long euid;
    std::map<std::string, std::string> env;
    std::deque<ChildExit> exits;
    std::vector<std::vector<std::string>> wantStarted;
    Elevation want;
    std::string wantErr;
    std::string wantNotice;
  } cases[] = {
      {"root starts nothing", 0, display, {}, {}, {false, 0, {}}, "", ""},
      {"sudo success", 1000, {}, {{0, {}}}, {viaSudo}, {true, 0, {}}, "", ""},
      {"sudo child failed", 1000, {}, {{1, Error::New("exit status 1")}}, {viaSudo}, {true, 1, {}}, "", ""},
      {"sudo missing", 1000, {}, {{-1, cause}}, {viaSudo}, {false, 0, {}},
       "acquiring root via sudo: not found", ""},
      {"pkexec success", 1000, display, {{0, {}}}, {viaPkexec}, {true, 0, {}}, "", ""},
      {"pkexec on wayland", 1000, {{"WAYLAND_DISPLAY", "wayland-0"}}, {{0, {}}}, {viaPkexec}, {true, 0, {}}, "",
       ""},
      {"pkexec 126 is passed on", 1000, display, {{126, Error::New("exit status 126")}}, {viaPkexec},
       {true, 126, {}}, "", ""},
      {"pkexec child failed", 1000, display, {{1, Error::New("exit status 1")}}, {viaPkexec}, {true, 1, {}}, "",
       ""},
      {"pkexec refused, sudo works", 1000, display, {{127, Error::New("exit status 127")}, {0, {}}},
       {viaPkexec, viaSudo}, {true, 0, {}}, "", notice},
      {"pkexec missing, sudo child fails", 1000, display, {{-1, cause}, {5, Error::New("exit status 5")}},
       {viaPkexec, viaSudo}, {true, 5, {}}, "", notice},
      {"pkexec refused, sudo missing", 1000, display, {{127, Error::New("exit status 127")}, {-1, cause}},
       {viaPkexec, viaSudo}, {false, 0, {}}, "acquiring root: pkexec denied, sudo fallback also failed: not found",
       notice},
      // A crash or the OOM killer ended the installation that pkexec ran: it is not repeated.
      {"pkexec child killed", 1000, display, {{-1, Error::New("pkexec was ended by signal 9 (Killed)"), 9}},
       {viaPkexec}, {false, 0, {}}, "the elevated run ended by signal 9 (Killed)", ""},
      {"sudo child killed", 1000, {}, {{-1, cause, 11}}, {viaSudo}, {false, 0, {}},
       "acquiring root via sudo: not found", ""},
  };
  for (auto& c : cases) {
    FakeRunner runner{c.exits, {}};
    std::ostringstream errOut;
    // std::ref matters: a std::function made from runner itself would hold a copy, and the starts
    // recorded in that copy would not reach runner.started.
    Elevation got = elevate(c.euid, envOf(c.env), exe, args, std::ref(runner), errOut);
    EXPECT_EQ(runner.started, c.wantStarted) << c.name;
    EXPECT_EQ(got.ran, c.want.ran) << c.name;
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(errOut.str(), c.wantNotice) << c.name;
    // Applies to the cases whose message ends in "not found". Matching text alone would not show
    // that the cause can still be found inside the wrapping error.
    if (c.wantErr.ends_with(cause.message())) {
      EXPECT_TRUE(is(got.err, cause)) << c.name;
    }
  }
}

TEST(RunChild, ExitStatusSignalAndStartFailure) {
  EXPECT_EQ(runChild({"true"}).exitCode, 0);
  EXPECT_FALSE(runChild({"true"}).err);

  auto failed = runChild({"sh", "-c", "exit 42"});
  EXPECT_EQ(failed.exitCode, 42);
  EXPECT_TRUE(failed.err);

  // $$ is the shell's own process number, so the shell that runChild started is the one that dies.
  // A signal gives -1 with the number beside it, 9 for SIGKILL.
  auto killed = runChild({"sh", "-c", "kill -KILL $$"});
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(killed.signal, 9);
  EXPECT_TRUE(killed.err);

  // Also -1, but signal stays 0; that difference lets elevate retry a pkexec that did not start
  // and not one that was killed.
  auto missing = runChild({"kdr-no-such-program-anywhere"});
  EXPECT_EQ(missing.exitCode, -1);
  EXPECT_EQ(missing.signal, 0);
  EXPECT_NE(missing.err.message().find("kdr-no-such-program-anywhere"), std::string::npos);

  // Arguments travel as they are: no shell splits or expands them.
  auto literal = runChild({"test", "a b;$HOME", "=", "a b;$HOME"});
  EXPECT_EQ(literal.exitCode, 0);
}

TEST(Finish, ErrorLineThenPause) {
  struct Case {
    Error err;
    bool pause;
    int wantStatus;
    std::string wantOut;
  } cases[] = {
      {{}, false, 0, ""},
      {{}, true, 0, "<pause>"},
      {Error::New("unsupported OS \"debian\""), false, 1, "kdr-install: unsupported OS \"debian\"\n"},
      {errorf("acquiring root via sudo: {}", Error::New("a\nb")), true, 1,
       "kdr-install: acquiring root via sudo: a\nb\n<pause>"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;  // stands for both streams to show the order
    int status = finish(c.err, c.pause, out, [&] { out << "<pause>"; });
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_EQ(out.str(), c.wantOut);
  }
}

TEST(PausePrompt, EndsAtNewlineOrEndOfInput) {
  struct Case {
    std::string input;
    bool closeWriter;
  } cases[] = {
      {"", true},            // end of input at once
      {"partial", true},     // end of input without a newline
      {"\n", false},         // Enter, writer still open
      {"more\nlines\n", false},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Only with the write end closed does read report end of input; while it stays open, a missed
    // newline would leave the prompt waiting.
    if (c.closeWriter) close(fds[1]);
    std::ostringstream out;
    pausePrompt(fds[0], out);  // would block forever if it missed the end
    EXPECT_EQ(out.str(), "Press Enter to close\u2026");
    close(fds[0]);
    if (!c.closeWriter) close(fds[1]);
  }
}

TEST(PausePrompt, WaitsForTheLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::ostringstream out;
  // The flag is set before the newline exists, so a prompt that returned on
  // the partial line finds it unset; no clock is involved.
  std::atomic<bool> newlineSent{false};
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!write(fds[1], "no newline yet", 14);
    // This delay gives the prompt time to read the partial text by itself before the newline
    // comes, so that its loop has to go round again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    newlineSent = true;
    (void)!write(fds[1], "\n", 1);
  });
  pausePrompt(fds[0], out);
  EXPECT_TRUE(newlineSent);
  // The writer uses fds[1] and newlineSent, so it must end before the descriptors are closed.
  writer.join();
  close(fds[0]);
  close(fds[1]);
}

TEST(HasPauseFlag, WholeArgumentOnly) {
  EXPECT_TRUE(hasPauseFlag({"run-step", "--list", "--pause-on-exit"}));
  EXPECT_TRUE(hasPauseFlag({"--pause-on-exit"}));
  EXPECT_FALSE(hasPauseFlag({}));
  // Near misses: an added value, a single dash and a trailing blank each make a different
  // argument.
  EXPECT_FALSE(hasPauseFlag({"--pause-on-exit=true", "-pause-on-exit", "--pause-on-exit "}));
}

TEST(OwnExecutablePath, IsAbsolute) {
  auto path = ownExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(path->front(), '/');
  // /proc/self/exe names the program that is running, here the test binary, whose file name ends
  // in cmd_test.
  EXPECT_TRUE(path->ends_with("cmd_test"));
}

}  // namespace
}  // namespace kdr::cmd
