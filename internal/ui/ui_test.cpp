#include "internal/ui/ui.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kdr::ui
