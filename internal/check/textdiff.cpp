/*
 * Compares two texts line by line and renders the differences as unified-diff hunks. Both texts
 * are split into views of their lines, a longest-common-subsequence table turns them into a list
 * of kept, removed and added lines, and that list is grouped into hunks and cut to the caller's
 * limit. The views point into the caller's strings, so they must not outlive the call.
 */
#include "internal/check/textdiff.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kdr::check {
namespace {

constexpr std::size_t maxCompared = 2000;  // lines per side; the table is their product
constexpr std::size_t maxWidth = 160;
constexpr std::size_t context = 2;

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

std::string shown(char mark, std::string_view line) {
  if (line.size() <= maxWidth) return fmt::format("{}{}", mark, line);
  return fmt::format("{}{}\u2026", mark, line.substr(0, maxWidth));
}

struct Edit {
  char mark;  // ' ', '-' or '+'
  std::size_t a, b;  // line numbers (0-based) in before and after
};

// The edit script of a longest common subsequence.
std::vector<Edit> editScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      // lcs[i][j] is the length of the longest common subsequence of a from line i on and b from
      // line j on. Filling from the end has the needed entries ready, and the spare last row and
      // column stay 0 for an exhausted side.
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<Edit> out;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      out.push_back({' ', i++, j++});
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      out.push_back({'-', i++, j});  // removals before additions, as diff -u shows them
    } else {
      out.push_back({'+', i, j++});
    }
  }
  return out;
}

}  // namespace

std::string unifiedDiff(const std::string& before, const std::string& after, std::size_t maxLines) {
  if (before == after) return {};
  if (before.find('\0') != std::string::npos || after.find('\0') != std::string::npos) return {};
  auto a = splitLines(before), b = splitLines(after);
  if (a.size() > maxCompared || b.size() > maxCompared) return {};
  auto edits = editScript(a, b);

  std::vector<std::string> lines;
  std::size_t k = 0;
  while (k < edits.size()) {
    if (edits[k].mark == ' ') {
      ++k;
      continue;
    }
    // A hunk: `context` lines before its first change, every change separated from the
    // previous one by at most 2 * context unchanged lines, `context` lines after its last.
    std::size_t start = k >= context ? k - context : 0;
    std::size_t last = k;
    // Up to four unchanged lines between two changes keep them in one hunk: changes at edits 1 and
    // 6 give 6 - 1 = 5, which passes. With five or more between, the two contexts cannot overlap.
    for (std::size_t j = k + 1; j < edits.size() && j - last <= 2 * context + 1; ++j) {
      if (edits[j].mark != ' ') last = j;
    }
    std::size_t end = std::min(edits.size(), last + 1 + context);
    std::size_t aCount = 0, bCount = 0;
    for (std::size_t e = start; e < end; ++e) {
      aCount += edits[e].mark != '+';
      bCount += edits[e].mark != '-';
    }
    // Line numbers are 1-based, but a side without lines in the hunk names the line before it,
    // hence no + 1: an empty `before` gives -0,0.
    lines.push_back(fmt::format("@@ -{},{} +{},{} @@", edits[start].a + (aCount ? 1 : 0), aCount,
                                edits[start].b + (bCount ? 1 : 0), bCount));
    for (std::size_t e = start; e < end; ++e) {
      lines.push_back(shown(edits[e].mark, edits[e].mark == '+' ? b[edits[e].b] : a[edits[e].a]));
    }
    k = end;
  }

  std::string out;
  // Hunk headers count towards maxLines; the closing ellipsis line does not.
  for (std::size_t i = 0; i < lines.size() && i < maxLines; ++i) out += lines[i] + "\n";
  if (lines.size() > maxLines) out += "\u2026\n";
  return out;
}

}  // namespace kdr::check
