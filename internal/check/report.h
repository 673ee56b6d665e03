// The check's report for the operator (one line per step, then a summary) and as one JSON
// document for the agent to forward.
#pragma once

#include <ostream>
#include <string>

#include "internal/check/check.h"

namespace kdr::check {

void printText(const Report& r, std::ostream& out);

// The same report as JSON, ending in a line break. Every control character in its strings (C0,
// DEL and C1) is written as a \u escape.
std::string toJson(const Report& r);

}  // namespace kdr::check
