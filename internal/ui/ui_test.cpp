#include "internal/ui/ui.h"

#include "internal/ui/fdreader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "tests/support/screen.h"

namespace kdr::ui {
namespace {

using kdr::testing::screenLines;
using ::testing::HasSubstr;
using ::testing::Not;

// `text` with every step duration written "(T)": how long a step took is the machine's
// business, and a busy machine takes longer.
std::string masked(const std::string& text) { return std::regex_replace(text, std::regex(R"(\(\d+\.\ds\))"), "(T)"); }

TEST(UI, StepClosesOnce) {
  std::ostringstream out;
  std::istringstream in;
  UI u(out, in);
  auto s = u.Step("Detecting architecture");
  s.Fail();
  s.Done();
  s.Fail();
  EXPECT_EQ(masked(out.str()), "\u2192 Detecting architecture\u2026 failed (T)\n");
}

TEST(UI, StepDurationRoundsToOneDecimal) {
  std::ostringstream out;
  std::istringstream in;
  UI u(out, in);
  auto s = u.Step("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(1260));
  s.Done();
  // 1.26 s or more (a busy machine sleeps longer), rounded to one decimal.
  EXPECT_THAT(out.str(), ::testing::MatchesRegex("\u2192 x\u2026 done \\((1\\.[3-9]|[2-9]\\.[0-9]|[0-9]{2,}\\.[0-9])s\\)\n"));
}

// A long wait inside a step reads as plain lines under the step's line: when it starts, when
// what it waits for changes, once a minute and when it is over; the step then closes on a line
// of its own.
TEST(UI, WaitInsideAStep) {
  using namespace std::chrono_literals;
  std::ostringstream out;
  std::istringstream in;
  UI u(out, in);
  const std::string apt = "another package manager to finish (apt-get, pid 7)";
  const std::string upgrades = "another package manager to finish (unattended-upgr, pid 1234)";
  auto s = u.Step("Installing Telegraf");
  u.Wait(apt, 0s, false);
  u.Wait(apt, 1s, false);
  u.Wait(upgrades, 2s, false);
  u.Wait(upgrades, 59s, false);
  u.Wait(upgrades, 60s, false);
  u.Wait(upgrades, 61s, false);
  u.Wait(upgrades, 125s, false);
  u.Wait(upgrades, 151s, true);
  s.Done();
  u.Info("next");
  EXPECT_EQ(std::regex_replace(out.str(), std::regex(R"(\(\d+\.\ds\))"), "(T)"),
            "\u2192 Installing Telegraf\u2026 \n"
            "  waiting for another package manager to finish (apt-get, pid 7)\u2026\n"
            "  waiting for another package manager to finish (unattended-upgr, pid 1234)\u2026\n"
            "  still waiting for another package manager to finish (unattended-upgr, pid 1234), 1m0s so far\u2026\n"
            "  still waiting for another package manager to finish (unattended-upgr, pid 1234), 2m0s so far\u2026\n"
            "  waited 2m31s for another package manager to finish (unattended-upgr, pid 1234)\n"
            "\u2026 done (T)\n"
            "next\n");
}

TEST(UI, WaitOutsideAStepAndAfterIt) {
  using namespace std::chrono_literals;
  std::ostringstream out;
  std::istringstream in;
  UI u(out, in);
  u.Wait("x", 5s, true);  // an end without a start shows nothing
  u.Wait("x", 0s, false);
  u.Wait("x", 1s, true);
  // A step after the wait starts and closes on its own line, as always.
  u.Step("Next").Done();
  EXPECT_EQ(masked(out.str()), "  waiting for x\u2026\n  waited 1s for x\n\u2192 Next\u2026 done (T)\n");

  // A step that fails while waiting closes the same way, and the next wait starts afresh.
  out.str("");
  auto s = u.Step("Installing Telegraf");
  u.Wait("x", 0s, false);
  s.Fail();
  u.Wait("x", 0s, false);
  EXPECT_EQ(masked(out.str()), "\u2192 Installing Telegraf\u2026 \n  waiting for x\u2026\n\u2026 failed (T)\n"
                       "  waiting for x\u2026\n");
}

TEST(UI, InfoFormatsAndEmptyLine) {
  std::ostringstream out;
  std::istringstream in;
  UI u(out, in);
  u.Info("PIN {}", 42);
  u.Info("");
  EXPECT_EQ(out.str(), "PIN 42\n\n");
}

// A note from inside a step waits for the step's line to close; outside a step it is written
// at once.
TEST(UI, NoteWaitsForTheOpenStep) {
  std::ostringstream out;
  std::istringstream in;
  UI u(out, in);
  auto s = u.Step("Ensuring kiosk user");
  u.Note("Removed {} from {}", "customer", "sudo");
  EXPECT_EQ(out.str(), "\u2192 Ensuring kiosk user\u2026 ");
  s.Fail();
  u.Note("after");
  EXPECT_EQ(masked(out.str()), "\u2192 Ensuring kiosk user\u2026 failed (T)\n  Removed customer from sudo\n  after\n");
}

// Closing lines wait for the end of the run, and are written once.
TEST(UI, ClosingLinesWaitForTheEnd) {
  std::ostringstream out;
  std::istringstream in;
  UI u(out, in);
  u.Closing("Restart the machine {}.", "now");
  u.Info("later");
  EXPECT_EQ(out.str(), "later\n");
  u.WriteClosing();
  u.WriteClosing();
  EXPECT_EQ(out.str(), "later\nRestart the machine now.\n");
}

TEST(UI, ConfirmAnswers) {
  struct Case {
    std::string input;
    bool want;
  } cases[] = {
      {"y\n", true},   {"Y\n", true},   {"yes\n", true}, {"YES\n", true}, {"  yes  \n", true},
      {"yes\r\n", true}, {"ye\n", false}, {"no\n", false}, {"yep\n", false}, {"\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::istringstream in(c.input);
    UI u(out, in);
    auto got = u.Confirm("Keep?");
    ASSERT_TRUE(got.has_value()) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
    EXPECT_EQ(out.str(), "Keep? [y/N]: ");
  }
}

TEST(UI, ReadLineWithoutNewlineAndCRLF) {
  std::ostringstream out;
  std::istringstream in("abc");
  UI u(out, in);
  EXPECT_EQ(u.ReadLine("> ").value(), "abc");
  EXPECT_EQ(out.str(), "> ");
  std::istringstream in2("name\r\nnext\n");
  UI u2(out, in2);
  EXPECT_EQ(u2.ReadLine("").value(), "name");
  EXPECT_EQ(u2.ReadLine("").value(), "next");
}

// The console reads the descriptor itself: lines arrive as from any stream, the end of input
// is an empty answer, and a failed read is an error rather than a "no".
TEST(UI, ConfirmOverDescriptor) {
  struct Case {
    std::string input;
    bool want;
  } cases[] = {{"yes\r\n", true}, {"y", true}, {"no\n", false}, {"", false}};
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(p[1]);
    FdReader reader(p[0]);
    std::istream in(&reader);
    std::ostringstream out;
    UI u(out, in);
    auto got = u.Confirm("Keep?");
    close(p[0]);
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.input;
  }

  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  FdReader reader(dir);
  std::istream in(&reader);
  std::ostringstream out;
  UI u(out, in);
  auto got = u.Confirm("Keep?");
  close(dir);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read standard input: Is a directory");
}

// A console on a terminal `columns` wide whose tee keeps what the run log would get.
struct Terminal {
  explicit Terminal(int columns) : u(out, in) {
    u.setTerminal([columns] { return columns; });
    setTee([this](const std::string& text) { teed += text; });
  }
  ~Terminal() { setTee({}); }
  std::ostringstream out;
  std::istringstream in;
  std::string teed;
  UI u;
};

TEST(Status, ShowsAfterTheStepAndLeavesNoTrace) {
  Terminal t(80);
  auto s = t.u.Step("Downloading x");
  t.u.Status("45% of 1.0 MiB");
  t.u.Status("90% of 1.0 MiB");
  s.Done();
  EXPECT_EQ(masked(t.out.str()),
            "\u2192 Downloading x\u2026 "
            "\r\u2192 Downloading x\u2026 45% of 1.0 MiB\x1b[K"
            "\r\u2192 Downloading x\u2026 90% of 1.0 MiB\x1b[K"
            "\r\u2192 Downloading x\u2026 \x1b[K"
            "done (T)\n");
  EXPECT_EQ(screenLines(masked(t.out.str())), (std::vector<std::string>{"\u2192 Downloading x\u2026 done (T)", ""}));
  EXPECT_EQ(masked(t.teed), "\u2192 Downloading x\u2026 done (T)\n");  // the run log never sees a status
}

TEST(Status, IsCutToTheTerminalsWidth) {
  struct Case {
    int columns;
    std::string line;
    std::string status;
    std::string want;  // the line as the terminal shows it
  } cases[] = {
      {40, "\u2192 Label\u2026 ", "0123456789", "\u2192 Label\u2026 0123456789"},
      // The last column stays free: a full line would wrap.
      {20, "\u2192 Label\u2026 ", "0123456789abcdef", "\u2192 Label\u2026 0123456789"},
      {20, "", "Waiting for approval\u2026 5 s so far", "Waiting for approva"},
      // No room after the line: nothing is drawn, the line stays as it is.
      {10, "\u2192 Label\u2026 ", "0123456789", "\u2192 Label\u2026 "},
      {8, "\u2192 Longer label\u2026 ", "0123456789", "\u2192 Longer label\u2026 "},
  };
  for (const auto& c : cases) {
    Terminal t(c.columns);
    t.u.write(c.line);
    t.u.Status(c.status);
    EXPECT_EQ(screenLines(t.out.str()).back(), c.want) << c.columns << " " << c.status;
  }
}

TEST(Status, AnyOtherOutputOrAnEmptyStatusErasesIt) {
  Terminal t(80);
  t.u.Info("PIN 42");
  t.u.Status("Waiting for approval\u2026 3 s so far");
  t.u.Info("Approved.");
  t.u.Status("Waiting for RustDesk\u2026 0 s so far");
  t.u.Status("");
  t.u.write("next");
  EXPECT_EQ(screenLines(t.out.str()), (std::vector<std::string>{"PIN 42", "Approved.", "next"}));
  EXPECT_EQ(t.teed, "PIN 42\nApproved.\nnext");
}

// A run that ends in the middle of a wait leaves no status for the final error to follow.
TEST(Status, GoesWithTheConsole) {
  std::ostringstream out;
  {
    std::istringstream in;
    UI u(out, in);
    u.setTerminal([] { return 80; });
    u.write("PIN 42\n");
    u.Status("Waiting for approval\u2026 3 s so far");
  }
  out << "kdr-install: enrolment rejected by admin\n";
  EXPECT_EQ(screenLines(out.str()), (std::vector<std::string>{"PIN 42", "kdr-install: enrolment rejected by admin", ""}));
}

// On a terminal a package-lock wait is the step line's status, counting up; the run log reads
// as it would without a terminal.
TEST(Status, AWaitIsTheStepsStatusOnATerminal) {
  using namespace std::chrono_literals;
  Terminal t(100);
  const std::string holder = "another package manager to finish (unattended-upgr, pid 1234)";
  auto s = t.u.Step("Installing Telegraf");
  t.u.Wait(holder, 0s, false);
  t.u.Wait(holder, 65s, false);
  EXPECT_EQ(screenLines(t.out.str()).back(),
            "\u2192 Installing Telegraf\u2026 waiting 1 min 5 s for another package manager to finish (unattended-upgr, pi");
  t.u.Wait(holder, 66s, true);
  s.Done();
  EXPECT_EQ(std::regex_replace(screenLines(t.out.str())[0], std::regex(R"(\(\d+\.\ds\))"), "(T)"),
            "\u2192 Installing Telegraf\u2026 done (T)");
  EXPECT_EQ(screenLines(t.out.str()).size(), 2u);
  EXPECT_EQ(std::regex_replace(t.teed, std::regex(R"(\(\d+\.\ds\))"), "(T)"),
            "\u2192 Installing Telegraf\u2026 \n"
            "  waiting for " + holder + "\u2026\n"
            "  still waiting for " + holder + ", 1m0s so far\u2026\n"
            "  waited 1m6s for " + holder + "\n"
            "\u2026 done (T)\n");
}

TEST(Status, DrawsNothingWhenTheOutputIsNoTerminal) {
  std::ostringstream out;
  std::istringstream in;
  UI u(out, in);
  auto s = u.Step("Downloading x");
  u.Status("45% of 1.0 MiB");
  Context ctx;
  EXPECT_TRUE(u.Sleep(ctx, std::chrono::milliseconds(1), "Waiting", std::chrono::steady_clock::now()));
  s.Done();
  EXPECT_EQ(masked(out.str()), "\u2192 Downloading x\u2026 done (T)\n");
}

TEST(Status, ASleepCountsTheSecondsSinceTheWaitBegan) {
  using namespace std::chrono;
  Terminal t(80);
  Context ctx;
  auto since = steady_clock::now() - seconds(61);
  EXPECT_TRUE(t.u.Sleep(ctx, milliseconds(1200), "Waiting for approval", since));
  std::string out = t.out.str();
  EXPECT_THAT(out, HasSubstr("\rWaiting for approval\u2026 1 min 1 s so far\x1b[K"));
  EXPECT_THAT(out, HasSubstr("\rWaiting for approval\u2026 1 min 2 s so far\x1b[K"));
  EXPECT_THAT(out, Not(HasSubstr("1 min 3 s")));

  ctx.cancel();
  EXPECT_FALSE(t.u.Sleep(ctx, seconds(5), "Waiting for approval", since));
}

}  // namespace
}  // namespace kdr::ui
