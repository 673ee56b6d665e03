// The run log: what support needs after a run on a customer's site. Every root run of the
// installer appends a header, the console lines, every command it started with its outcome
// and output, the downloads' records, and how the run ended, each time-stamped. Secrets never reach it: commands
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
// Past this size the older half is dropped when a run starts.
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

  // Opens the log at `path` for appending, created 0600 and owned by root, after dropping the
  // older half of a file larger than `limit` (by rewriting it whole).
  static Result<std::unique_ptr<RunLog>> Open(const std::string& path, std::size_t limit,
                                              Clock clock = std::chrono::system_clock::now);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void header(const RunHeader& h);
  // Console text as written; complete lines are logged as they end.
  void console(const std::string& text);
  void command(const sys::CommandRecord& rec);
  // A download's log record ("INFO download complete path=..."), on a line of its own.
  void record(const std::string& text);
  // The final error chain, or the closing line of a run that succeeded.
  void finish(const Error& err);

 private:
  RunLog(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {}
  void flushPartial();
  void line(const std::string& text);
  void write(const std::string& text);

  int fd_;
  Clock clock_;
  std::mutex mu_;
  std::string partial_;  // console text after the last line break
  bool continued_ = false;  // partial_ continues a line already logged in part
};

// The command line with passwords in URLs ("https://user:secret@host") replaced.
std::vector<std::string> redactCommandLine(const std::vector<std::string>& args);

// What the log keeps of `content` once it has outgrown `limit`: the newer half, from the
// first line break after its middle.
std::string newerHalf(const std::string& content);

}  // namespace kdr::cmd
