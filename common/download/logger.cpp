/*
 * Turns a message and its attributes into one line of text and delivers it. formatRecord builds
 * the line, and TextLogger puts the local time in front and writes it to its stream. The default
 * logger is one shared object that formats a record separately for standard error and for the
 * observer, so only the first carries a time. Its two setters change that object without a lock.
 */
#include "common/download/logger.h"

#include <ctime>
#include <mutex>

#include "common/base/text.h"

namespace kdr::download {

namespace {

bool needsQuoting(std::string_view v) {
  // Quoting an empty value makes it visible as key="" at the end of a line or before the next
  // attribute.
  if (v.empty()) return true;
  std::string rest;
  for (char c : v) {
    if (c == ' ' || c == '=' || c == '"') return true;
    if (c != '\\') rest += c;
  }
  // Control characters, other white space and invalid UTF-8 are what quote() escapes;
  // a backslash alone does not call for quotes.
  return quote(rest) != "\"" + rest + "\"";
}

// Records on standard error unless switched off, and to the observer when there is one.
class DefaultLogger : public Logger {
 public:
  void Info(std::string_view msg, const std::vector<Attr>& attrs) override {
    if (onStandardError) text.Info(msg, attrs);
    if (observer) observer(formatRecord(msg, attrs));
  }

  TextLogger text{stderr};
  bool onStandardError = true;
  std::function<void(const std::string&)> observer;
};

DefaultLogger& theDefault() {
  // Built on first use, so it is ready even for a caller that runs during static initialisation.
  static DefaultLogger logger;
  return logger;
}

}  // namespace

std::string formatRecord(std::string_view msg, const std::vector<Attr>& attrs) {
  std::string line = "INFO ";
  line += msg;
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      line += needsQuoting(*s) ? quote(*s) : *s;
    } else {
      line += std::to_string(std::get<std::int64_t>(a.value));
    }
  }
  return line;
}

void TextLogger::Info(std::string_view msg, const std::vector<Attr>& attrs) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + formatRecord(msg, attrs) + "\n";
  // One mutex serves every TextLogger, so a line and its flush finish before another thread's line
  // begins.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

Logger& defaultLogger() { return theDefault(); }

void setRecordObserver(std::function<void(const std::string& record)> observer) {
  theDefault().observer = std::move(observer);
}

void setRecordsOnStandardError(bool on) { theDefault().onStandardError = on; }

}  // namespace kdr::download
