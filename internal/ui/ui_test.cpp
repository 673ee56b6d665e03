#include "internal/ui/ui.h"

#include "internal/ui/fdreader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

namespace kdr::ui {
namespace {

TEST(UI, StepClosesOnce) {
  std::ostringstream out;
  std::istringstream in;
  UI u(out, in);
  auto s = u.Step("Detecting architecture");
  s.Fail();
  s.Done();
  s.Fail();
  EXPECT_EQ(out.str(), "\u2192 Detecting architecture\u2026 failed (0.0s)\n");
}

TEST(UI, StepDurationRoundsToOneDecimal) {
  std::ostringstream out;
  std::istringstream in;
  UI u(out, in);
  auto s = u.Step("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(1260));
  s.Done();
  EXPECT_EQ(out.str(), "\u2192 x\u2026 done (1.3s)\n");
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
  EXPECT_EQ(out.str(), "  waiting for x\u2026\n  waited 1s for x\n\u2192 Next\u2026 done (0.0s)\n");

  // A step that fails while waiting closes the same way, and the next wait starts afresh.
  out.str("");
  auto s = u.Step("Installing Telegraf");
  u.Wait("x", 0s, false);
  s.Fail();
  u.Wait("x", 0s, false);
  EXPECT_EQ(out.str(), "\u2192 Installing Telegraf\u2026 \n  waiting for x\u2026\n\u2026 failed (0.0s)\n"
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
  EXPECT_EQ(out.str(), "\u2192 Ensuring kiosk user\u2026 failed (0.0s)\n  Removed customer from sudo\n  after\n");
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

}  // namespace
}  // namespace kdr::ui
