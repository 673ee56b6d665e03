#include "internal/ui/ui.h"

#include "internal/ui/fdreader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
