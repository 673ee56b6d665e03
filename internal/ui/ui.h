// The console: information lines, progress steps that close with "done" or "failed" and
// their duration, and questions to the operator. Every stage writes through one UI. On a
// terminal it also shows a status after the open line (a download's progress, how long a
// wait has lasted so far), redrawn in place and gone before anything else is written.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base/context.h"
#include "common/base/error.h"

namespace kdr::ui {

class UI;

// Receives a copy of everything any console writes (the run log). Statuses are not part of
// it. Not synchronised: install it before any output.
using Tee = std::function<void(const std::string& text)>;
// Installs the tee; an empty one removes it.
void setTee(Tee tee);

// Whether this process's console can redraw a line in place: standard output and standard
// error are both terminals, and TERM does not say "dumb". Otherwise the output is read by a
// script or a log and must stay plain.
bool consoleIsTerminal();
// The width of the terminal on `fd`; 80 when it does not say.
int terminalColumns(int fd);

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
  // A status does not outlive its console: a final error is printed on a clean line.
  ~UI() { eraseStatus(); }
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // The formatted text and a line break.
  template <class... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...) + "\n");
  }

  // Writes "→ msg… " and leaves the line open.
  ui::Step Step(const std::string& msg);

  // A long wait, inside the open step or between steps: what it waits for ("another package
  // manager to finish (unattended-upgr, pid 1234)"), how long it has lasted, and `over` once
  // it has ended. Shown as indented lines of their own: when the wait starts or what it waits
  // for changes, once a minute, and when it is over; an open step line is ended first and is
  // closed later on a line of its own, "… done (12.3s)". On a terminal the wait is the open
  // line's status instead ("waiting 1 min 5 s for …") and those lines go only to the
  // run log.
  void Wait(const std::string& what, std::chrono::steady_clock::duration waited, bool over);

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

  // A line for the end of the run, which WriteClosing writes before the run's last line: what
  // the operator must know or do once the installer has finished.
  template <class... Args>
  void Closing(fmt::format_string<Args...> format, Args&&... args) {
    closing_.push_back(fmt::format(format, std::forward<Args>(args)...) + "\n");
  }
  // Writes the closing lines held so far, and forgets them.
  void WriteClosing();

  // Writes the prompt and returns the next line without surrounding white space. End of
  // input is not an error; a read failure is.
  Result<std::string> ReadLine(const std::string& prompt);

  // Asks "question [y/N]: "; true only for y or yes in any case.
  Result<bool> Confirm(const std::string& question);

  // Unformatted text, written as is.
  void write(const std::string& text);

  // Makes `out` a terminal `columns()` wide, on which Status draws. Without it Status draws
  // nothing and the output stays what scripts and logs read.
  void setTerminal(std::function<int()> columns) { columns_ = std::move(columns); }
  bool terminal() const { return static_cast<bool>(columns_); }

  // Shows `text` after what the open line holds, in place of the status before, cut to the
  // terminal's width. An empty text, or any other output, erases it.
  void Status(std::string_view text);

  // Sleeps for `d`, showing "<what>… <time since `since`> so far", renewed every second; false
  // when ctx is cancelled first.
  bool Sleep(Context& ctx, std::chrono::steady_clock::duration d, std::string_view what,
             std::chrono::steady_clock::time_point since);

  std::ostream& out() { return out_; }

 private:
  friend class ui::Step;
  void eraseStatus();
  void show(const std::string& text);  // to the console alone
  void log(const std::string& text);   // to the tee alone

  std::ostream& out_;
  std::istream& in_;
  bool stepOpen_ = false;    // a step's line waits for its outcome
  bool stepBroken_ = false;  // ... and other lines came in between
  std::string waitWhat_;     // what the wait shown last is for; empty: no wait shown
  long waitMinutes_ = 0;     // whole minutes of that wait shown so far
  std::string held_;         // notes waiting for the open progress line to close
  std::vector<std::string> closing_;  // lines for the end of the run
  std::function<int()> columns_;
  std::string line_;  // what the open line holds: the text after the last line break
  bool statusShown_ = false;
};

}  // namespace kdr::ui
