/*
 * Checks unifiedDiff against exact expected output: a table covers context, hunk splitting, empty
 * and binary input, and a second test covers the limits on line count and line width.
 */
#include "internal/check/textdiff.h"

#include <gtest/gtest.h>

namespace kdr::check {
namespace {

// Numbering starts at 1 in these tests, so the default `changed` of 0 alters no line.
std::string lines(int from, int to, int changed = 0) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i == changed ? "X" : "line ") + std::to_string(i) + "\n";
  return out;
}

TEST(UnifiedDiff, Cases) {
  struct Case {
    const char* name;
    std::string before, after;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"one line changed in the middle keeps two lines of context", lines(1, 9), lines(1, 9, 5),
       "@@ -3,5 +3,5 @@\n line 3\n line 4\n-line 5\n+X5\n line 6\n line 7\n"},
      {"changes far apart make two hunks", lines(1, 20), lines(1, 14, 2) + lines(15, 20, 15),
       "@@ -1,4 +1,4 @@\n line 1\n-line 2\n+X2\n line 3\n line 4\n"
       "@@ -13,5 +13,5 @@\n line 13\n line 14\n-line 15\n+X15\n line 16\n line 17\n"},
      {"line added at the end", "a\n", "a\nb\n", "@@ -1,1 +1,2 @@\n a\n+b\n"},
      {"new file content from nothing", "", "a\n", "@@ -0,0 +1,1 @@\n+a\n"},
      {"binary content is not shown", std::string("a\0b", 3), "ab", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unifiedDiff(c.before, c.after), c.want);
  }
}

TEST(UnifiedDiff, LongOutputAndLongLinesAreCut) {
  // The full diff has 101 lines, one header and 100 removals; five are kept.
  std::string many = unifiedDiff(lines(1, 100), "", 5);
  EXPECT_EQ(many, "@@ -1,100 +0,0 @@\n-line 1\n-line 2\n-line 3\n-line 4\n\u2026\n");
  std::string wide = unifiedDiff("a\n", std::string(500, 'x') + "\n");
  EXPECT_EQ(wide, "@@ -1,1 +1,1 @@\n-a\n+" + std::string(160, 'x') + "\u2026\n");
}

}  // namespace
}  // namespace kdr::check
