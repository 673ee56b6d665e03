// The console: information lines, progress steps that close with "done" or "failed" and
// their duration, and questions to the operator. Every stage writes through one UI.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/base/error.h"

namespace kdr::ui {

class UI;

// Receives a copy of everything any console writes (the run log).
using Tee = std::function<void(const std::string& text)>;
// Installs the tee; an empty one removes it. Not synchronised: install it before any output.
void setTee(Tee tee);

// One progress line, opened by UI::Step and closed by the first Done or Fail.
class Step {
 public:
  void Done();
  void Fail();

 private:
  friend class UI;
  Step(UI& u) : u_(&u), start_(std::chrono::steady_clock::now()) {}
  void close(const char* word);

  UI* u_;
  bool done_ = false;
  std::chrono::steady_clock::time_point start_;
};

class UI {
 public:
  // `in` should be the raw input stream; UI reads it line by line.
  UI(std::ostream& out, std::istream& in) : out_(out), in_(in) {}

  // The formatted text and a line break.
  template <class... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...) + "\n");
  }

  // Writes "→ msg… " and leaves the line open.
  ui::Step Step(const std::string& msg);

  // A line for the operator from inside a step: held while a progress line is open and
  // written, indented, once it closes; written at once otherwise.
  template <class... Args>
  void Note(fmt::format_string<Args...> format, Args&&... args) {
    std::string text = "  " + fmt::format(format, std::forward<Args>(args)...) + "\n";
    if (stepOpen_) {
      held_ += text;
    } else {
      write(text);
    }
  }

  // Writes the prompt and returns the next line without surrounding white space. End of
  // input is not an error; a read failure is.
  Result<std::string> ReadLine(const std::string& prompt);

  // Asks "question [y/N]: "; true only for y or yes in any case.
  Result<bool> Confirm(const std::string& question);

  // Unformatted text, written as is.
  void write(const std::string& text);

  std::ostream& out() { return out_; }

 private:
  friend class ui::Step;

  std::ostream& out_;
  std::istream& in_;
  bool stepOpen_ = false;
  std::string held_;  // notes waiting for the open progress line to close
};

}  // namespace kdr::ui
