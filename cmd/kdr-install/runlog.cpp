#include "cmd/kdr-install/runlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/files.h"

namespace kdr::cmd {
namespace {

std::string timestamp(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// An argument as a shell user would type it: plain when that is unambiguous, else quoted.
std::string shellWord(const std::string& arg) {
  static constexpr std::string_view punctuation = "_@%+=:,./-[]";
  bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](unsigned char c) {
    return std::isalnum(c) || punctuation.find(static_cast<char>(c)) != std::string_view::npos;
  });
  return plain ? arg : quote(arg);
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string out = shellWord(program);
  for (const auto& a : args) out += " " + shellWord(a);
  return out;
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys::pathError("read", path, errno));
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

// Drops the older half of the log at `path` when it is larger than `limit`. The rewrite goes
// through a temporary file and a rename, so a crash leaves the old log or the new one.
Error trim(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error() : sys::pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) <= limit) {
    ::close(fd);
    return {};
  }
  auto content = readAll(fd, path);
  ::close(fd);
  if (!content) return content.error();

  std::string tmp;
  auto tmpFd = sys::createTemp(sys::dirOf(path), ".kdr-install.log-*", tmp);
  if (!tmpFd) return tmpFd.error();
  Error err = sys::writeAll(*tmpFd, newerHalf(*content), tmp);
  if (!err && ::fchmod(*tmpFd, 0600) != 0) err = sys::pathError("chmod", tmp, errno);
  ::close(*tmpFd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = sys::pathError("rename", tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

std::string runLogLocation() {
  const char* value = std::getenv(runLogVariable);
  return value && *value ? value : runLogPath;
}

std::string newerHalf(const std::string& content) {
  auto cut = content.find('\n', content.size() / 2);
  return cut == std::string::npos ? std::string() : content.substr(cut + 1);
}

std::vector<std::string> redactCommandLine(const std::vector<std::string>& args) {
  // scheme://user:password@host: the password part goes.
  static const std::regex userinfo("(://[^/@:\\s]*):[^/@\\s]*@");
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(std::regex_replace(a, userinfo, "$1:[REDACTED]@"));
  return out;
}

Result<std::unique_ptr<RunLog>> RunLog::Open(const std::string& path, std::size_t limit, Clock clock) {
  if (Error err = trim(path, limit)) return fail(errorf("trimming run log {}: {}", path, err));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errorf("opening run log: {}", sys::pathError("open", path, errno)));
  // A log left readable by someone else must not stay so: it tells how the machine is set up.
  if (::fchmod(fd, 0600) != 0) {
    Error err = sys::pathError("chmod", path, errno);
    ::close(fd);
    return fail(errorf("opening run log: {}", err));
  }
  return std::unique_ptr<RunLog>(new RunLog(fd, std::move(clock)));
}

RunLog::~RunLog() { ::close(fd_); }

void RunLog::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk must not stop the run
    done += static_cast<std::size_t>(n);
  }
}

// Control characters are escaped: support reads the log on a terminal, which would obey them.
void RunLog::line(const std::string& text) { write(timestamp(clock_()) + " " + escapeControls(text) + "\n"); }

void RunLog::flushPartial() {
  if (partial_.empty()) return;
  line((continued_ ? "\u2026 " : "") + std::string(trimSpace(partial_)));
  partial_.clear();
  continued_ = true;
}

void RunLog::header(const RunHeader& h) {
  std::lock_guard lock(mu_);
  line("==== kdr-install run ====");
  line(fmt::format("version {}, architecture {}, host {}", h.version, h.arch, h.host));
  auto args = redactCommandLine(h.commandLine);
  line("command line: " + (args.empty() ? std::string() : commandLine(args[0], {args.begin() + 1, args.end()})));
}

void RunLog::console(const std::string& text) {
  std::lock_guard lock(mu_);
  partial_ += text;
  for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
    line((continued_ ? "\u2026 " : "") + partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
    continued_ = false;
  }
}

void RunLog::command(const sys::CommandRecord& rec) {
  std::lock_guard lock(mu_);
  flushPartial();
  line("$ " + commandLine(rec.program, rec.args) + (rec.hadInput ? " <<< [REDACTED]" : ""));
  line(fmt::format("  {} after {:.3f}s", rec.outcome, std::chrono::duration<double>(rec.elapsed).count()));
  if (rec.output.empty()) return;
  std::string_view rest = rec.output;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    line("  | " + std::string(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
}

void RunLog::record(const std::string& text) {
  std::lock_guard lock(mu_);
  flushPartial();
  line(text);
}

void RunLog::finish(const Error& err) {
  std::lock_guard lock(mu_);
  flushPartial();
  continued_ = false;
  if (!err) {
    line("run finished: exit status 0");
    return;
  }
  std::string_view rest = err.message();
  bool first = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    line((first ? "run failed: " : "  ") + std::string(rest.substr(0, nl)));
    first = false;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  line("run ended: exit status 1");
}

}  // namespace kdr::cmd
