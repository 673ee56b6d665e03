#include "common/download/client.h"

#include <fcntl.h>
#include <sys/stat.h>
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

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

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
  if (span != "*") r.first = parseNumber(span.substr(0, span.find('-')));
  return r;
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace

kdr::Result<Request> newRequest(std::string dest, std::string url) {
  auto parsed = http::parseUrl(url);
  if (!parsed) return fail(parsed.error());
  return Request{std::move(dest), std::move(url), {}};
}

// The work of one transfer on its background thread. Each pass sends one GET; a pass may
// decide that another is needed (a ranged one to resume, or a plain one when the server
// did not honour the range), so a transfer sends at most three requests.
class TransferRun {
 public:
  TransferRun(Transfer& t, Context& ctx, const Request& req, const http::Options& options)
      : t_(t), ctx_(ctx), req_(req), options_(options) {}

  Error run() {
    toDirectory_ = req_.dest.empty() || isDirectory(req_.dest);
    if (!toDirectory_) {
      path_ = req_.dest;
      local_ = fileSize(path_);
      if (local_ > 0) rangeFrom_ = local_;
    }
    for (int pass = 0; pass < 3; ++pass) {
      again_ = false;
      Error err = request();
      if (fd_ >= 0) {
        if (::close(fd_) != 0 && !err) err = errorf("closing {}: {}", path_, errnoText());
        fd_ = -1;
      }
      if (!err) return {};
      if (!err.same(errStop)) return err;
      if (complete_) return {};
      if (!again_) break;
    }
    return Error::New(fmt::format("server for {} kept answering with unusable byte ranges", quote(req_.url)));
  }

  const std::string& path() const { return path_; }

 private:
  Error request() {
    http::Request r{.url = req_.url, .headers = req_.headers};
    if (rangeFrom_ > 0) r.headers.set("Range", fmt::format("bytes={}-", rangeFrom_));
    http::BodyHandler handler{[this](const http::Response& head) { return onHead(head); },
                              [this](std::string_view bytes) { return onBody(bytes); }};
    auto response = http::stream(ctx_, r, handler, options_);
    return response ? Error() : response.error();
  }

  // Asks for another pass with `from` as the range start (0: the whole file).
  Error retryFrom(std::int64_t from) {
    if (from == 0) rangeRefused_ = true;
    rangeFrom_ = from;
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

  Error tooLarge(std::int64_t total) {
    return Error::New(fmt::format("existing file {} ({} bytes) is larger than the remote file ({} bytes)",
                                  quote(path_), local_, total));
  }

  Error onHead(const http::Response& head) {
    if (head.status == 416 && rangeFrom_ > 0) {
      std::int64_t total = parseContentRange(head.headers.get("Content-Range")).total;
      if (total == local_) return completeAt(total);
      if (total >= 0 && total < local_) return tooLarge(total);
      return retryFrom(0);
    }
    if (head.status < 200 || head.status > 299) {
      return Error::Typed(BadStatus{head.status}, fmt::format("unexpected HTTP status {} {}", head.status, head.reason));
    }
    if (path_.empty()) {
      if (Error err = nameFromAnswer(head)) return err;
    }
    if (head.status == 206) {
      ContentRange range = parseContentRange(head.headers.get("Content-Range"));
      // Append only where the local file ends; any other piece means starting over.
      if (rangeFrom_ == 0 || range.first != rangeFrom_ || local_ != rangeFrom_) return retryFrom(0);
      t_.size_ = range.total;
      t_.bytes_ = rangeFrom_;
      t_.startBytes_ = rangeFrom_;
      return open(rangeFrom_);
    }
    std::int64_t total = head.headers.has("Content-Length") && !head.headers.has("Transfer-Encoding")
                             ? parseNumber(head.headers.get("Content-Length"))
                             : -1;
    if (local_ > 0 && total >= 0) {
      if (local_ == total) return completeAt(total);
      if (local_ > total) return tooLarge(total);
      if (rangeFrom_ == 0 && !rangeRefused_ && head.headers.get("Accept-Ranges") == "bytes") {
        return retryFrom(local_);
      }
    }
    // A whole answer, also to a ranged request the server ignored: the file starts over.
    t_.size_ = total;
    t_.bytes_ = 0;
    t_.startBytes_ = 0;
    return open(0);
  }

  Error nameFromAnswer(const http::Response& head) {
    std::string name = dispositionFilename(head.headers.get("Content-Disposition"));
    if (name.empty()) name = urlFilename(head.finalUrl);
    auto usable = usableFilename(name);
    if (!usable) return usable.error();
    path_ = req_.dest.empty() ? *usable : (std::filesystem::path(req_.dest) / *usable).string();
    local_ = fileSize(path_);
    return {};
  }

  Error open(std::int64_t offset) {
    std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return Error::New(fmt::format("creating directory {}: {}", parent.string(), ec.message()));
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
    fd_ = ::open(path_.c_str(), flags, 0666);
    if (fd_ < 0) return Error::New(fmt::format("opening {}: {}", path_, errnoText()));
    if (offset > 0 && (::ftruncate(fd_, offset) != 0 || ::lseek(fd_, offset, SEEK_SET) != offset)) {
      return Error::New(fmt::format("seeking in {}: {}", path_, errnoText()));
    }
    t_.startedNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
    return {};
  }

  Error onBody(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::New(fmt::format("writing {}: {}", path_, errnoText()));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      t_.bytes_.fetch_add(n, std::memory_order_relaxed);
    }
    return {};
  }

  Transfer& t_;
  Context& ctx_;
  const Request& req_;
  const http::Options& options_;
  bool toDirectory_ = false;
  std::string path_;
  std::int64_t local_ = -1;      // size of the local file, -1 when there is none
  std::int64_t rangeFrom_ = 0;   // the Range start of the next request, 0 for none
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
