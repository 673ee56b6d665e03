// Line splitting shared by the routines that rewrite one line of a configuration file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kdr::machine {

// `text` split at every "\n"; a final newline yields a last, empty element, and empty
// text yields one empty element, so joining with "\n" gives back `text`.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace kdr::machine
