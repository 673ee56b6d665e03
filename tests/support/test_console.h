// Shared by the setup stage and manual step tests: a console over string streams and its
// output with the step durations masked.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/ui/ui.h"

namespace kdr::orchestrator {

struct TestConsole {
  std::ostringstream out;
  std::istringstream in;
  ui::UI ui{out, in};

  // The output with every "(1.2s)" written as "(T)".
  std::string text() const {
    static const std::regex duration(R"(\(\d+\.\ds\))");
    return std::regex_replace(out.str(), duration, "(T)");
  }
};

// The output of steps with these labels that all succeeded.
inline std::string doneLines(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) out += "\u2192 " + l + "\u2026 done (T)\n";
  return out;
}

}  // namespace kdr::orchestrator
