// A small command-line flag parser: string flags written with one or two dashes, the value
// after "=" or as the next argument; parsing stops at the first argument that is not a flag.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace kdr::config {

// Returned (unwrapped) when the arguments ask for help with -h or --help.
extern const Error ErrHelp;

class FlagSet {
 public:
  // `name` heads the usage listing; diagnostics and usage go to `diag`.
  FlagSet(std::string name, std::ostream& diag) : name_(std::move(name)), diag_(diag) {}

  // Registers a string flag; `*value` starts as `def` and receives the parsed value.
  void String(std::string* value, std::string name, std::string def, std::string usage);

  // Parses `args`. On a malformed or unknown flag, or a missing value, writes the error and
  // the usage listing to the diagnostic stream and returns the error; on a help request
  // writes the usage listing and returns ErrHelp.
  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  void PrintUsage() const;

 private:
  struct Flag {
    std::string name;
    std::string def;
    std::string usage;
    std::string* value;
  };
  Flag* find(const std::string& name);
  Error failf(Error err);

  std::string name_;
  std::ostream& diag_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace kdr::config
