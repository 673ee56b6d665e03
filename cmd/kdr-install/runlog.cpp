#include "cmd/kdr-install/runlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/http/http.h"
#include "common/system/fd.h"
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

// What stands at a path, in the words of a warning.
std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISBLK(mode)) return "a block device";
  return "a file";
}

// Whether someone besides root can create entries in `dir`.
bool othersCanWrite(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0;
}

// A new log holding `content`, put in place of whatever stands at `path`: written to a
// temporary file in the same directory and renamed over the path, which follows no link there.
Result<sys::Fd> freshLog(const std::string& path, std::string_view content = {}) {
  std::string tmp;
  auto created = sys::createTemp(sys::dirOf(path), ".kdr-install.log-*", tmp);
  if (!created) return fail(created.error());
  sys::Fd fd(*created);
  Error err = sys::writeAll(fd.get(), content, tmp);
  if (!err && ::fchmod(fd.get(), 0600) != 0) err = sys::pathError("chmod", tmp, errno);
  if (!err && ::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) err = sys::pathError("fcntl", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = sys::pathError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  return fd;
}

// The newest whole lines of the log open at `fd` (`size` bytes), at most `keep` bytes of them.
// Only the tail is read, so an outsized log costs no more memory than what is kept.
Result<std::string> newestLines(int fd, const std::string& path, std::int64_t size, std::size_t keep) {
  // One byte more than kept: when it is a line break, the kept part starts with a whole line.
  std::int64_t from = std::max<std::int64_t>(0, size - static_cast<std::int64_t>(keep) - 1);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<std::int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys::pathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  auto nl = tail.find('\n');
  return nl == std::string::npos ? std::string() : tail.substr(nl + 1);
}

}  // namespace

std::string runLogLocation() {
  const char* value = std::getenv(runLogVariable);
  return value && *value ? value : runLogPath;
}

std::vector<std::string> redactCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto scheme = a.find("://");
    auto eq = a.find('=');
    if (scheme == std::string::npos) {
      out.push_back(a);
    } else if (a.starts_with("-") && eq < scheme) {  // --base-url=URL
      out.push_back(a.substr(0, eq + 1) + http::redactUrl(std::string_view(a).substr(eq + 1)));
    } else {
      out.push_back(http::redactUrl(a));
    }
  }
  return out;
}

// What stands at the log's path decides what the run does with it:
//  - a regular file of root's with one link is the log: appended to, kept at 0600, trimmed;
//  - a character device (only root can make one: /dev/null, a terminal) is written to as it
//    is and never changed: a chmod would break it for every other user;
//  - a regular file of another owner or with other links is replaced by a fresh log, unread:
//    it would let its owner read every run's log, or make root write into another file;
//  - a symbolic link, fifo or socket is what someone who can write the log's directory plants
//    (on Ubuntu /var/log is root:syslog 0775) to redirect the log or hang the run: replaced
//    too. Where only root can write the directory it is root's own (/dev/stderr is a link),
//    so it is left alone and the run goes unlogged;
//  - a directory or a block device is never written to.
// The path is opened without following a link and without blocking (a fifo with no reader
// would block an opening for writing forever), and the decision is taken on that descriptor.
Result<std::unique_ptr<RunLog>> RunLog::Open(const std::string& path, std::size_t limit, Clock clock) {
  auto failed = [&](const Error& err) { return fail(errorf("opening run log: {}", err)); };
  auto log = [&](sys::Fd fd, std::string replaced) {
    auto l = std::unique_ptr<RunLog>(new RunLog(fd.release(), std::move(clock)));
    l->replaced_ = std::move(replaced);
    return l;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    sys::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      fd = sys::Fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd && errno == EEXIST) continue;  // made meanwhile: look at it again
      if (!fd) return failed(sys::pathError("open", path, errno));
      return log(std::move(fd), "");
    }
    int openErr = fd ? 0 : errno;
    struct stat st {};
    if (fd ? ::fstat(fd.get(), &st) != 0 : ::lstat(path.c_str(), &st) != 0) {
      int code = errno;
      if (!fd && code == ENOENT) continue;  // removed meanwhile
      return failed(sys::pathError(fd ? "stat" : "open", path, code));
    }
    // Links, fifos without a reader, sockets and directories cannot be opened here; anything
    // else that could not be opened has an error of its own.
    if (!fd && !S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return failed(sys::pathError("open", path, openErr));
    }
    if (S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) {
      if (::fchmod(fd.get(), 0600) != 0) return failed(sys::pathError("chmod", path, errno));
      if (static_cast<std::size_t>(st.st_size) <= limit) return log(std::move(fd), "");
      auto kept = newestLines(fd.get(), path, st.st_size, limit / 2);
      if (!kept) return fail(errorf("trimming run log {}: {}", path, kept.error()));
      auto trimmed = freshLog(path, *kept);
      if (!trimmed) return fail(errorf("trimming run log {}: {}", path, trimmed.error()));
      return log(std::move(*trimmed), "");
    }
    if (S_ISCHR(st.st_mode)) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failed(sys::pathError("fcntl", path, errno));
      }
      return log(std::move(fd), "");
    }
    std::string what = kindOf(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      what = st.st_uid != 0 ? "a file of another owner" : "a file with other links";
    } else if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode) || !othersCanWrite(sys::dirOf(path))) {
      return fail(Error::New(fmt::format("opening run log: {} is {}; it is left as it is", path, what)));
    }
    fd.reset();
    auto fresh = freshLog(path);
    if (!fresh) return fail(errorf("replacing {} at {} with a new run log: {}", what, path, fresh.error()));
    return log(std::move(*fresh), what);
  }
  return fail(Error::New(fmt::format("opening run log: {} keeps changing", path)));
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
  if (!replaced_.empty()) line("this log replaced " + replaced_ + " that stood at its path");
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
