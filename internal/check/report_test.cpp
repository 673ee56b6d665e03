#include "internal/check/report.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kdr::check {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Text that came from the machine: ESC and CSI sequences (C0, and C1 as UTF-8), DEL, a
// carriage return, a byte that is no UTF-8.
const std::string hostile = "\x1b[2J\xc2\x9b" "31m\x7f\r\xff";

Report hostileReport() {
  Report r{.version = "0.12.0", .host = "kiosk\x1b]0;x\x07", .steps = {}};
  r.steps.push_back({.label = "Writing kiosk waiting page",
                     .status = Status::WouldChange,
                     .changes = {{"/home/customer/p: content differs " + hostile, "@@ -1,1 +1,1 @@\n-" + hostile + "\n+ok\n"}},
                     .note = {}});
  r.steps.push_back({.label = "Installing Telegraf",
                     .status = Status::Failed,
                     .changes = {},
                     .note = "apt-get: exit status 1: " + hostile + "\nSummary: all 20 steps ok" + hostile});
  return r;
}

TEST(Report, TextEscapesEveryControlCharacterFromTheMachine) {
  std::ostringstream out;
  printText(hostileReport(), out);
  std::string text = out.str();
  for (unsigned char c = 0; c < 0x20; ++c) {
    if (c != '\n') {
      EXPECT_EQ(text.find(static_cast<char>(c)), std::string::npos) << int(c);
    }
  }
  EXPECT_THAT(text, Not(HasSubstr("\x7f")));
  EXPECT_THAT(text, Not(HasSubstr("\xc2\x9b")));
  EXPECT_THAT(text, HasSubstr("check on kiosk\\x1b]0;x\\x07:"));
  EXPECT_THAT(text, HasSubstr("content differs \\x1b[2J\\u009b31m\\x7f\\x0d\\xff\n"));
  EXPECT_THAT(text, HasSubstr("\n    -\\x1b[2J\\u009b31m\\x7f\\x0d\\xff\n    +ok\n"));
  // A command's output keeps its lines, each indented under the step.
  EXPECT_THAT(text, HasSubstr("error: apt-get: exit status 1: \\x1b[2J"));
  EXPECT_THAT(text, HasSubstr("\n    Summary: all 20 steps ok\\x1b[2J"));
}

TEST(Report, JsonEscapesC0DelAndC1AndKeepsTheStrings) {
  Report r = hostileReport();
  std::string json = toJson(r);
  for (unsigned char c = 0; c < 0x20; ++c) {
    if (c != '\n') {
      EXPECT_EQ(json.find(static_cast<char>(c)), std::string::npos) << int(c);
    }
  }
  EXPECT_EQ(json.find('\n'), json.size() - 1);
  EXPECT_THAT(json, Not(HasSubstr("\x7f")));
  EXPECT_THAT(json, Not(HasSubstr("\xc2\x9b")));
  EXPECT_THAT(json, HasSubstr("\\u001b[2J\\u009b31m\\u007f\\r"));

  // The same document as before, and the same strings once decoded (the byte that is no UTF-8
  // becomes U+FFFD).
  auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["exit_status"], 1);
  EXPECT_EQ(doc["host"], r.host);
  const auto& step = doc["steps"][0];
  EXPECT_EQ(step["status"], "would change");
  std::string decoded = hostile.substr(0, hostile.size() - 1) + "\xef\xbf\xbd";
  EXPECT_EQ(step["changes"][0]["change"], "/home/customer/p: content differs " + decoded);
  EXPECT_EQ(step["changes"][0]["diff"], "@@ -1,1 +1,1 @@\n-" + decoded + "\n+ok\n");
  EXPECT_EQ(doc["steps"][1]["note"], "apt-get: exit status 1: " + decoded + "\nSummary: all 20 steps ok" + decoded);
}

}  // namespace
}  // namespace kdr::check
