/*
 * Splits text in one forward scan, copying each piece, so the returned lines stay valid after the
 * viewed text is gone.
 */
#include "internal/machine/lines.h"

namespace kdr::machine {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace kdr::machine
