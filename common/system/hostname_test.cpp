/*
 * Runs the label check over a table of names at and just past its limits.
 */
#include "common/system/hostname.h"

#include <gtest/gtest.h>

#include <string>

namespace kdr::sys {
namespace {

TEST(ValidHostnameLabel, LowercaseLettersDigitsAndInnerDashes) {
  struct Case {
    // A std::string and not a char pointer, so that the last case keeps its NUL: three bytes,
    // where a pointer would give a valid "a".
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"", false},
      {"a", true},
      {"0123", true},
      {"kdr-ws-0042", true},
      {"-a", false},
      {"a-", false},
      {"-", false},
      {"Kdr", false},
      {"kdr.local", false},
      {"kdr_ws", false},
      {"kdr ws", false},
      {"k\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHostnameLabel(c.name), c.valid) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace kdr::sys
