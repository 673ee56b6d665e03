/*
 * Runs a download as a loop of attempts, each a background transfer that the calling thread polls
 * until it ends or stops gaining bytes. Fetch fills in defaults, waits where a retry calls for it,
 * calls attempt() and sorts a failure into cancelled, final or worth another try. One fetcher
 * lives through the whole loop, so the last decile logged and the figures last displayed carry
 * over between attempts. Resuming needs no state here, because a new transfer looks for the
 * partial file on disk.
 */
#include "common/download/fetch.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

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
  // The unsigned char matters: std::isalnum is undefined for the negative values a plain char may
  // hold.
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
  // Waits `wait` before retry number `retry`, which `last` made necessary; false when ctx is
  // cancelled first.
  bool backOff(Context& ctx, std::chrono::nanoseconds wait, int retry, const Error& last);

 private:
  void logProgress(const Transfer& t);
  void show(const Transfer& t, std::chrono::nanoseconds idle);

  const Options& opts;
  Logger& log;
  Client client;
  // Starts below 0 so that the 0 percent record is logged too.
  int lastDecile = -1;
  Progress shown;  // what the display was told last
};

kdr::Result<Result> fetcher::attempt(Context& ctx) {
  // A stall cancels this child context only, so Fetch can still tell it from a cancelled ctx.
  // Declared before the transfer, it outlives the thread that uses it.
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

  // Four looks per stall timeout, within limits: 30 s gives 7.5 s, cut to 500 ms; 1 s gives 250
  // ms.
  const auto period = std::clamp<std::chrono::nanoseconds>(opts.StallTimeout / 4, 10ms, 500ms);
  auto lastProgress = Clock::now();
  // Below any real count, so the first tick counts as progress even at 0 bytes and the stall clock
  // restarts there.
  std::int64_t lastBytes = -1;
  auto nextTick = lastProgress + period;
  while (!transfer->waitUntil(nextTick)) {
    auto now = Clock::now();
    nextTick += period;
    if (nextTick <= now) nextTick = now + period;  // a late tick is not made up for
    std::int64_t bytes = transfer->bytesComplete();
    if (bytes > lastBytes) {
      logProgress(*transfer);
      lastProgress = now;
      lastBytes = bytes;
    } else if (now - lastProgress >= opts.StallTimeout) {
      attemptCtx->cancel();
      transfer->wait();
      return fail(errStalled);
    }
    show(*transfer, now - lastProgress);
  }
  if (Error err = transfer->err()) return fail(err);
  // Bytes that came after the last tick have been neither logged nor shown yet.
  logProgress(*transfer);
  show(*transfer, 0ns);
  std::string path = transfer->path();
  return Result{path, std::filesystem::path(path).filename().string()};
}

bool fetcher::backOff(Context& ctx, std::chrono::nanoseconds wait, int retry, const Error& last) {
  if (!opts.ShowProgress) return ctx.sleepFor(wait);
  Progress p = shown;
  p.Idle = 0ns;
  p.Retry = retry;
  p.MaxRetries = opts.MaxRetries;
  p.Reason = reasonString(last);
  // The display counts the wait down second by second.
  for (auto end = Clock::now() + wait, now = Clock::now(); now < end; now = Clock::now()) {
    p.RetryIn = end - now;
    opts.ShowProgress(p);
    // Sleeps to the next whole second left: 2.5 s left gives a step of 0.5 s, then 2 s gives 1 s.
    // Without the 1ns, a whole 2 s would give a step of zero and the loop would spin.
    auto step = p.RetryIn - std::chrono::floor<std::chrono::seconds>(p.RetryIn - 1ns);
    if (!ctx.sleepFor(step)) return false;
  }
  return true;
}

void fetcher::show(const Transfer& t, std::chrono::nanoseconds idle) {
  if (!opts.ShowProgress) return;
  shown = Progress{.Bytes = t.bytesComplete(), .Size = t.size(), .BytesPerSecond = t.bytesPerSecond(), .Idle = idle};
  opts.ShowProgress(shown);
}

void fetcher::logProgress(const Transfer& t) {
  std::int64_t complete = t.bytesComplete();
  std::int64_t size = t.size();
  if (size <= 0) return;
  // 250 of 1000 bytes is decile 2. If nothing was logged before, the loop below writes 0, 10 and
  // 20 percent, each with bytes 250.
  int decile = static_cast<int>(std::min<std::int64_t>(complete * 10 / size, 10));
  for (int d = lastDecile + 1; d <= decile; ++d) {
    log.Info("download progress", {{"percent", std::int64_t{d} * 10}, {"bytes", complete}, {"size", size}});
  }
  // Never falls, so an attempt that starts over from byte 0 does not log the same percentages
  // again.
  lastDecile = std::max(lastDecile, decile);
}

}  // namespace

kdr::Result<Result> Fetch(Context& ctx, Options opts) {
  if (opts.StallTimeout <= 0ns) opts.StallTimeout = 30s;
  if (opts.MaxRetries <= 0) opts.MaxRetries = 5;
  if (opts.Backoff <= 0ns) opts.Backoff = 1s;
  Logger& log = opts.Logger ? *opts.Logger : defaultLogger();
  fetcher f(opts, log);

  log.Info("starting download",
           {{"url", http::redactUrl(opts.LogURL.empty() ? opts.URL : opts.LogURL)}, {"dest", opts.Dest}});
  Error last;
  bool again = false;  // try again without a back-off
  for (int attempt = 0;; ++attempt) {
    // Attempt 0 is the first try, not a retry: with MaxRetries 5, attempts 0 to 5 run, six in all.
    if (attempt > opts.MaxRetries) {
      return fail(errorf("download failed after {} attempts: {}", opts.MaxRetries + 1, last));
    }
    if (attempt > 0) {
      // The exchange clears the flag, so one clock correction skips one back-off; that retry still
      // counts towards MaxRetries.
      auto wait = std::exchange(again, false) ? std::chrono::nanoseconds::zero() : backoffFor(opts.Backoff, attempt);
      log.Info("retrying download", {{"reason", reasonString(last)},
                                     {"error", last.message()},
                                     {"attempt", std::int64_t{attempt}},
                                     {"max", std::int64_t{opts.MaxRetries}},
                                     {"backoff", durationText(wait)}});
      if (wait > 0ns && !f.backOff(ctx, wait, attempt, last)) return fail(errorf("download cancelled: {}", ctx.err()));
    }
    auto result = f.attempt(ctx);
    if (result) {
      log.Info("download complete", {{"path", result->Path}, {"filename", result->Filename}});
      return result;
    }
    // Checked before the error is sorted, since a cancelled transfer's own error could pass for
    // one worth retrying.
    if (ctx.cancelled()) return fail(errorf("download cancelled: {}", ctx.err()));
    Error err = result.error();
    // Callers get the public StatusError in place of the client's payload. Below 500 it is final,
    // so 404 ends the download while 503 is tried again.
    if (const auto* bad = as<BadStatus>(err)) err = statusError(bad->code);
    if (const auto* status = as<StatusError>(err); status && status->Code < 500) {
      return fail(errorf("download failed: {}", err));
    }
    // A certificate refused for its dates stays refused until the clock is set: tried again
    // only when the clock check says it has been, and then at once.
    if (as<http::CertificateTimeError>(err)) {
      if (!http::retryAfterClockCheck(err)) return fail(errorf("download failed: {}", err));
      again = true;
    }
    last = err;
  }
}

}  // namespace kdr::download
