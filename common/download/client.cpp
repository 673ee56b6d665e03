#include "common/download/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "common/base/text.h"
#include "common/download/filename.h"

namespace kdr::download {

namespace {

// Ends an answer without reading its body; never leaves TransferRun.
const Error errStop = Error::New("transfer stopped");

// Where the version of a file's bytes is kept, so that a later request can ask the server
// whether it still has that version. Extended attributes travel with the file through
// rename; a file system without them just means nothing is resumed or reused.
constexpr const char* kValidatorAttribute = "user.kdr-install.validator";

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t parseNumber(std::string_view s) {
  s = trimSpace(s);
  std::int64_t v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return -1;
  return v;
}

// "bytes first-last/total" or "bytes */total"; -1 for what is absent or unknown.
struct ContentRange {
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t total = -1;
};

ContentRange parseContentRange(std::string_view v) {
  ContentRange r;
  v = trimSpace(v);
  if (!v.starts_with("bytes ")) return r;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == v.npos) return r;
  r.total = parseNumber(v.substr(slash + 1));
  std::string_view span = v.substr(0, slash);
  auto dash = span.find('-');
  if (span != "*" && dash != span.npos) {
    r.first = parseNumber(span.substr(0, dash));
    r.last = parseNumber(span.substr(dash + 1));
  }
  return r;
}

// What names one version of the remote file: a strong ETag, else Last-Modified. A weak
// ETag ("W/...") does not promise the same bytes, so it names nothing.
std::string validatorOf(const http::Headers& headers) {
  std::string etag(trimSpace(headers.get("ETag")));
  if (etag.starts_with('"')) return etag;
  return std::string(trimSpace(headers.get("Last-Modified")));
}

bool isStrongETag(std::string_view validator) {
  return validator.size() >= 2 && validator.starts_with('"') && validator.ends_with('"');
}

// A file on disk as the next request sees it.
struct LocalFile {
  std::int64_t size = -1;  // -1 when there is none
  std::string validator;   // "" when unknown
};

LocalFile inspect(const std::string& path) {
  LocalFile f;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return f;
  f.size = st.st_size;
  char value[1024];
  ssize_t n = ::getxattr(path.c_str(), kValidatorAttribute, value, sizeof value);
  if (n > 0) f.validator.assign(value, static_cast<size_t>(n));
  return f;
}

std::string errnoText() { return std::strerror(errno); }

// Flushes a file or directory to disk. A file system that cannot sync a directory is no error.
Error syncToDisk(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Error::New(fmt::format("syncing {}: {}", path, errnoText()));
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (rc != 0 && code != EINVAL) return Error::New(fmt::format("syncing {}: {}", path, std::strerror(code)));
  return {};
}

// Records the version of the bytes about to be written to `fd`. An old record is removed
// first, so a failure leaves none rather than a wrong one.
Error recordValidator(int fd, const std::string& path, const std::string& validator) {
  if (::fremovexattr(fd, kValidatorAttribute) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return Error::New(fmt::format("clearing version of {}: {}", path, errnoText()));
  }
  if (!validator.empty()) ::fsetxattr(fd, kValidatorAttribute, validator.data(), validator.size(), 0);
  return {};
}

}  // namespace

kdr::Result<Request> newRequest(std::string dest, std::string url) {
  auto parsed = http::parseUrl(url);
  if (!parsed) return fail(parsed.error());
  return Request{std::move(dest), std::move(url), {}};
}

// The work of one transfer on its background thread. The bytes go to a partial file beside
// the destination, which is renamed into place only when it is complete, so the destination
// only ever holds one whole version of the remote file. Each pass sends one GET; a pass may
// decide that another is needed (a ranged one to resume, or a plain one when the server did
// not honour the range), so a transfer sends at most three requests.
class TransferRun {
 public:
  TransferRun(Transfer& t, Context& ctx, const Request& req, const http::Options& options)
      : t_(t), ctx_(ctx), req_(req), options_(options) {}

  Error run() {
    if (!req_.dest.empty() && !isDirectory(req_.dest)) {
      setPath(req_.dest);
      // Resume partial data, else ask whether the file in place is still current.
      if (partial_.size > 0 && !partial_.validator.empty()) {
        ask_ = Ask::Rest;
      } else if (final_.size > 0 && isStrongETag(final_.validator)) {
        ask_ = Ask::Check;
      }
    }
    for (int pass = 0; pass < 3; ++pass) {
      again_ = false;
      Error err = request();
      if (fd_ >= 0) {
        if (::close(fd_) != 0 && !err) err = errorf("closing {}: {}", partialPath_, errnoText());
        fd_ = -1;
        if (!err) err = putInPlace();
      }
      if (!err) return {};
      if (!err.same(errStop)) return err;
      if (complete_) return {};
      if (!again_) break;
    }
    return Error::New(fmt::format("server for {} kept answering with unusable byte ranges",
                                  quote(http::redactUrl(req_.url))));
  }

  const std::string& path() const { return path_; }

 private:
  // What the next request asks for: the whole file, the rest of the partial data, or
  // whether the complete file in place is still the server's version.
  enum class Ask { Whole, Rest, Check };

  void setPath(std::string path) {
    path_ = std::move(path);
    partialPath_ = path_ + ".part";
    final_ = inspect(path_);
    partial_ = inspect(partialPath_);
  }

  Error request() {
    http::Request r{.url = req_.url, .headers = req_.headers};
    if (ask_ == Ask::Rest) {
      r.headers.set("Range", fmt::format("bytes={}-", partial_.size));
      r.headers.set("If-Range", partial_.validator);
    } else if (ask_ == Ask::Check) {
      // The server answers 304 with the same ETag while it still has this version.
      r.headers.set("If-None-Match", final_.validator);
    }
    http::BodyHandler handler{[this](const http::Response& head) { return onHead(head); },
                              [this](std::string_view bytes) { return onBody(bytes); }};
    auto response = http::stream(ctx_, r, handler, options_);
    return response ? Error() : response.error();
  }

  Error askAgain(Ask ask) {
    if (ask == Ask::Whole) rangeRefused_ = true;
    ask_ = ask;
    again_ = true;
    return errStop;
  }

  Error completeAt(std::int64_t total) {
    t_.size_ = total;
    t_.bytes_ = total;
    t_.startBytes_ = total;
    complete_ = true;
    return errStop;
  }

  Error onHead(const http::Response& head) {
    std::string validator = validatorOf(head.headers);
    // Only the server's word that it has exactly the recorded version makes a local file
    // complete: a strong ETag equal to the one recorded with it. A 416 without one may come
    // from a server that ignored If-Range and compares nothing but sizes.
    bool sameVersion = isStrongETag(validator) && validator == (ask_ == Ask::Rest ? partial_ : final_).validator;
    if (head.status == 304 && ask_ == Ask::Check) {
      return sameVersion ? completeAt(final_.size) : askAgain(Ask::Whole);
    }
    if (head.status == 416 && ask_ == Ask::Rest) {
      if (sameVersion && parseContentRange(head.headers.get("Content-Range")).total == partial_.size) {
        Error done = completeAt(partial_.size);
        if (Error err = putInPlace()) return err;
        return done;
      }
      return askAgain(Ask::Whole);
    }
    if (head.status < 200 || head.status > 299) {
      return Error::Typed(BadStatus{head.status}, fmt::format("unexpected HTTP status {} {}", head.status, head.reason));
    }
    if (path_.empty()) {
      if (Error err = nameFromAnswer(head)) return err;
    }
    if (head.status == 206) {
      ContentRange range = parseContentRange(head.headers.get("Content-Range"));
      // Append only the exact rest of the same version; any other piece means starting over.
      bool rest = ask_ == Ask::Rest && range.first == partial_.size && range.total > range.first &&
                  range.last == range.total - 1 && validator == partial_.validator;
      if (!rest) return askAgain(Ask::Whole);
      t_.size_ = range.total;
      t_.bytes_ = partial_.size;
      t_.startBytes_ = partial_.size;
      return open(partial_.size, partial_.validator);
    }
    std::int64_t total = head.headers.has("Content-Length") && !head.headers.has("Transfer-Encoding")
                             ? parseNumber(head.headers.get("Content-Length"))
                             : -1;
    if (!validator.empty() && total >= 0) {
      if (isStrongETag(validator) && validator == final_.validator && total == final_.size) {
        return completeAt(total);
      }
      if (ask_ == Ask::Whole && !rangeRefused_ && validator == partial_.validator && partial_.size > 0 &&
          partial_.size < total && head.headers.get("Accept-Ranges") == "bytes") {
        return askAgain(Ask::Rest);
      }
    }
    // A whole answer, also to a ranged request the server ignored: the file starts over.
    t_.size_ = total;
    t_.bytes_ = 0;
    t_.startBytes_ = 0;
    return open(0, validator);
  }

  Error nameFromAnswer(const http::Response& head) {
    std::string name = dispositionFilename(head.headers.get("Content-Disposition"));
    if (name.empty()) name = urlFilename(head.finalUrl);
    auto usable = usableFilename(name);
    if (!usable) return usable.error();
    setPath(req_.dest.empty() ? *usable : (std::filesystem::path(req_.dest) / *usable).string());
    return {};
  }

  Error open(std::int64_t offset, const std::string& validator) {
    std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return Error::New(fmt::format("creating directory {}: {}", parent.string(), ec.message()));
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
    fd_ = ::open(partialPath_.c_str(), flags, 0666);
    if (fd_ < 0) return Error::New(fmt::format("opening {}: {}", partialPath_, errnoText()));
    if (offset == 0) {
      if (Error err = recordValidator(fd_, partialPath_, validator)) return err;
    } else if (::ftruncate(fd_, offset) != 0 || ::lseek(fd_, offset, SEEK_SET) != offset) {
      return Error::New(fmt::format("seeking in {}: {}", partialPath_, errnoText()));
    }
    t_.startedNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
    return {};
  }

  Error onBody(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::New(fmt::format("writing {}: {}", partialPath_, errnoText()));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      t_.bytes_.fetch_add(n, std::memory_order_relaxed);
    }
    return {};
  }

  // The partial file becomes the destination once it holds the whole announced size. Its bytes
  // reach the disk before the rename and the rename before the transfer counts as done, so a
  // power cut leaves the old file or the whole new one, never a named file of zeros.
  Error putInPlace() {
    std::int64_t size = inspect(partialPath_).size;
    std::int64_t total = t_.size_.load();
    if (total >= 0 && size != total) {
      return Error::New(fmt::format("{} holds {} of {} bytes after the transfer", partialPath_, size, total));
    }
    if (Error err = syncToDisk(partialPath_, O_RDONLY)) return err;
    if (::rename(partialPath_.c_str(), path_.c_str()) != 0) {
      return Error::New(fmt::format("renaming {} to {}: {}", partialPath_, path_, errnoText()));
    }
    std::string dir = std::filesystem::path(path_).parent_path().string();
    return syncToDisk(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
  }

  Transfer& t_;
  Context& ctx_;
  const Request& req_;
  const http::Options& options_;
  std::string path_;         // the destination file, once known
  std::string partialPath_;  // where its bytes arrive
  LocalFile final_;
  LocalFile partial_;
  Ask ask_ = Ask::Whole;
  bool rangeRefused_ = false;
  bool again_ = false;
  bool complete_ = false;
  int fd_ = -1;
};

Transfer::~Transfer() {
  if (thread_.joinable()) thread_.join();
}

double Transfer::bytesPerSecond() const {
  auto started = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(startedNs_.load()));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(bytes_.load() - startBytes_.load()) / seconds;
}

bool Transfer::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return done_; });
}

void Transfer::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

Error Transfer::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Transfer::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void Transfer::finish(Error err, std::string path) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    path_ = std::move(path);
    done_ = true;
  }
  cv_.notify_all();
}

std::unique_ptr<Transfer> Client::start(Context& ctx, Request req) const {
  std::unique_ptr<Transfer> t(new Transfer());
  Transfer* raw = t.get();
  t->thread_ = std::thread([raw, &ctx, req = std::move(req), options = options_] {
    TransferRun run(*raw, ctx, req, options);
    Error err = run.run();
    raw->finish(std::move(err), run.path());
  });
  return t;
}

}  // namespace kdr::download
