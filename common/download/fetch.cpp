#include "common/download/fetch.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "common/base/text.h"
#include "common/download/client.h"
#include "common/download/retry.h"

namespace kdr::download {

const Error errStalled = Error::New("transfer stalled: no progress within stall timeout");

Error statusError(int code) {
  return Error::Typed(StatusError{code}, fmt::format("server returned HTTP status {}", code));
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "x-api-key" -> "X-Api-Key"; a name with characters outside a header token stays as given.
std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The state of one Fetch call.
class fetcher {
 public:
  fetcher(const Options& opts, Logger& log) : opts(opts), log(log) {}

  kdr::Result<Result> attempt(Context& ctx);

 private:
  void reportProgress(const Transfer& t);

  const Options& opts;
  Logger& log;
  Client client;
  int lastDecile = -1;
};

kdr::Result<Result> fetcher::attempt(Context& ctx) {
  std::unique_ptr<Context> attemptCtx = Context::withCancel(ctx);
  auto req = newRequest(opts.Dest, opts.URL);
  if (!req) return fail(errorf("building download request: {}", req.error()));
  for (const auto& [name, values] : opts.Header) {
    for (const auto& value : values) req->headers.add(canonicalHeaderKey(name), value);
  }

  std::unique_ptr<Transfer> transfer = client.start(*attemptCtx, std::move(*req));
  // On every way out the attempt is cancelled and its transfer has ended.
  struct EndAttempt {
    Context& ctx;
    Transfer& transfer;
    ~EndAttempt() {
      ctx.cancel();
      transfer.wait();
    }
  } endAttempt{*attemptCtx, *transfer};

  const auto period = std::clamp<std::chrono::nanoseconds>(opts.StallTimeout / 4, 10ms, 500ms);
  auto lastProgress = Clock::now();
  std::int64_t lastBytes = -1;
  auto nextTick = lastProgress + period;
  while (!transfer->waitUntil(nextTick)) {
    auto now = Clock::now();
    nextTick += period;
    if (nextTick <= now) nextTick = now + period;  // a late tick is not made up for
    std::int64_t bytes = transfer->bytesComplete();
    if (bytes > lastBytes) {
      reportProgress(*transfer);
      lastProgress = now;
      lastBytes = bytes;
    } else if (now - lastProgress >= opts.StallTimeout) {
      attemptCtx->cancel();
      transfer->wait();
      return fail(errStalled);
    }
  }
  if (Error err = transfer->err()) return fail(err);
  reportProgress(*transfer);
  if (opts.Interactive) {
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  std::string path = transfer->path();
  return Result{path, std::filesystem::path(path).filename().string()};
}

void fetcher::reportProgress(const Transfer& t) {
  std::int64_t complete = t.bytesComplete();
  std::int64_t size = t.size();
  if (opts.Interactive) {
    if (size > 0) {
      fmt::print(stderr, "\rdownloading {:.1f}% ({}/{} bytes, {:.0f} B/s)",
                 static_cast<double>(complete) / static_cast<double>(size) * 100, complete, size, t.bytesPerSecond());
    } else {
      fmt::print(stderr, "\rdownloading {} bytes ({:.0f} B/s)", complete, t.bytesPerSecond());
    }
    std::fflush(stderr);
    return;
  }
  if (size <= 0) return;
  int decile = static_cast<int>(std::min<std::int64_t>(complete * 10 / size, 10));
  for (int d = lastDecile + 1; d <= decile; ++d) {
    log.Info("download progress", {{"percent", std::int64_t{d} * 10}, {"bytes", complete}, {"size", size}});
  }
  lastDecile = std::max(lastDecile, decile);
}

}  // namespace

kdr::Result<Result> Fetch(Context& ctx, Options opts) {
  if (opts.StallTimeout <= 0ns) opts.StallTimeout = 30s;
  if (opts.MaxRetries <= 0) opts.MaxRetries = 5;
  if (opts.Backoff <= 0ns) opts.Backoff = 1s;
  Logger& log = opts.Logger ? *opts.Logger : defaultLogger();
  fetcher f(opts, log);

  if (!opts.Interactive) {
    log.Info("starting download",
             {{"url", http::redactUrl(opts.LogURL.empty() ? opts.URL : opts.LogURL)}, {"dest", opts.Dest}});
  }
  Error last;
  for (int attempt = 0;; ++attempt) {
    if (attempt > opts.MaxRetries) {
      return fail(errorf("download failed after {} attempts: {}", opts.MaxRetries + 1, last));
    }
    if (attempt > 0) {
      auto wait = backoffFor(opts.Backoff, attempt);
      if (!opts.Interactive) {
        log.Info("retrying download", {{"reason", reasonString(last)},
                                       {"error", last.message()},
                                       {"attempt", std::int64_t{attempt}},
                                       {"max", std::int64_t{opts.MaxRetries}},
                                       {"backoff", durationText(wait)}});
      }
      if (!ctx.sleepFor(wait)) return fail(errorf("download cancelled: {}", ctx.err()));
    }
    auto result = f.attempt(ctx);
    if (result) {
      if (!opts.Interactive) {
        log.Info("download complete", {{"path", result->Path}, {"filename", result->Filename}});
      }
      return result;
    }
    if (ctx.cancelled()) return fail(errorf("download cancelled: {}", ctx.err()));
    Error err = result.error();
    if (const auto* bad = as<BadStatus>(err)) err = statusError(bad->code);
    if (const auto* status = as<StatusError>(err); status && status->Code < 500) {
      return fail(errorf("download failed: {}", err));
    }
    last = err;
  }
}

}  // namespace kdr::download
