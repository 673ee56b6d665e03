// Golden files of the machine routines' tests, read from testdata/ beside the tests
// (ctest runs the tests in this directory).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kdr::machine {

inline std::string golden(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kdr::machine
