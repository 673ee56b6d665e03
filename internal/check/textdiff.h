// A short unified diff between two versions of a small text file, for showing an operator
// how a configuration file drifted.
#pragma once

#include <cstddef>
#include <string>

namespace kdr::check {

// The hunks ("@@ -a,b +c,d @@" and their lines, two lines of context) turning `before` into
// `after`, at most `maxLines` lines (a final "…" line says when more were left out); long
// lines are cut. Empty when the texts are equal or either is not text: a NUL byte, or too
// many lines to compare.
std::string unifiedDiff(const std::string& before, const std::string& after, std::size_t maxLines = 24);

}  // namespace kdr::check
