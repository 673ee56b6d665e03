// The run log: what support needs after a run on a customer's site. Every root run of the
// installer appends a header, the console lines, every command it started with its outcome
// and output, and how the run ended, each time-stamped. Secrets never reach it: commands
// arrive with secret arguments redacted and without their input.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/system/exec.h"

namespace kdr::cmd {

inline constexpr const char* runLogPath = "/var/log/kdr-install.log";
// Names another file for the log (tests that start the executable on a development machine).
inline constexpr const char* runLogVariable = "KDR_INSTALL_LOG";

// runLogPath, or the file KDR_INSTALL_LOG names.
std::string runLogLocation();
// Past this size a run starts the log again from its newest lines, at most half of it.
inline constexpr std::size_t runLogLimit = 1 << 20;

// What the header of one run says.
struct RunHeader {
  std::string version;
  std::string arch;
  std::vector<std::string> commandLine;  // program name first; redacted by the log
  std::string host;
};

class RunLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens the log at `path` for appending: root's own file, mode 0600, cut to its newest lines
  // (at most `limit` / 2 bytes) when larger than `limit`. What else may stand at the path, and
  // what becomes of it, is told at the definition.
  static Result<std::unique_ptr<RunLog>> Open(const std::string& path, std::size_t limit,
                                              Clock clock = std::chrono::system_clock::now);
  ~RunLog();

  // What stood at the path and was replaced by a fresh log ("a fifo"), or empty.
  const std::string& replaced() const { return replaced_; }
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void header(const RunHeader& h);
  // Console text as written; complete lines are logged as they end.
  void console(const std::string& text);
  void command(const sys::CommandRecord& rec);
  // The final error chain, or the closing line of a run that succeeded.
  void finish(const Error& err);

 private:
  RunLog(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {}
  void flushPartial();
  void line(const std::string& text);
  void write(const std::string& text);

  int fd_;
  Clock clock_;
  std::string replaced_;
  std::mutex mu_;
  std::string partial_;  // console text after the last line break
  bool continued_ = false;  // partial_ continues a line already logged in part
};

// The command line with the user information of every URL ("https://user:secret@host",
// "--base-url=https://token@host") replaced, as the URL module redacts it.
std::vector<std::string> redactCommandLine(const std::vector<std::string>& args);

}  // namespace kdr::cmd
