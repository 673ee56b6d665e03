// What a terminal shows after some output: a small model that obeys carriage return, line
// feed and erase to the end of the line (ESC [ K), enough for the console's status line.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace kdr::testing {

// The lines of the screen after `bytes`, the last one the open line (empty after a line
// break). Characters are bytes: the texts compared here are the same on both sides.
inline std::vector<std::string> screenLines(const std::string& bytes) {
  std::vector<std::string> lines{""};
  std::size_t col = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string& line = lines.back();
    if (bytes[i] == '\r') {
      col = 0;
    } else if (bytes[i] == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      line.resize(std::min(col, line.size()));
      i += 2;
    } else if (col < line.size()) {
      line[col++] = bytes[i];
    } else {
      line += bytes[i];
      ++col;
    }
  }
  return lines;
}

// The screen as text, lines joined by line breaks.
inline std::string screenText(const std::string& bytes) {
  std::string out;
  auto lines = screenLines(bytes);
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace kdr::testing
