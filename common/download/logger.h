// Structured log records at the informational level: a message and ordered key=value
// attributes. The default logger writes one text line per record on standard error, and
// hands each record to an observer (the run log) when one is set.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kdr::download {

struct Attr {
  std::string key;
  std::variant<std::string, std::int64_t> value;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view msg, const std::vector<Attr>& attrs) = 0;
};

// Writes "2006/01/02 15:04:05 INFO message key=value ..." lines (local time) to a stream.
class TextLogger : public Logger {
 public:
  explicit TextLogger(std::FILE* out) : out_(out) {}
  void Info(std::string_view msg, const std::vector<Attr>& attrs) override;

 private:
  std::FILE* out_;
};

// The process-wide logger: a TextLogger on standard error, and the observer.
Logger& defaultLogger();

// Receives the text of every record of the default logger (formatRecord's, without a time);
// an empty function removes it. Not synchronised: set it before any download starts.
void setRecordObserver(std::function<void(const std::string& record)> observer);

// Whether the default logger writes on standard error: yes, unless told otherwise because a
// terminal shows the download's progress instead. Not synchronised, like the observer.
void setRecordsOnStandardError(bool on);

// "INFO message key=value ..." without the time: a value that is empty or holds a space,
// "=", a double quote or a control character is written double-quoted with escapes.
std::string formatRecord(std::string_view msg, const std::vector<Attr>& attrs);

}  // namespace kdr::download
