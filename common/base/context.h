// Cancellation context: a flag that any thread may set, waits that end early when it is
// set, and callbacks for code that must interrupt a blocking operation (a socket read).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/base/error.h"

namespace kdr {

// The error a cancelled context reports.
extern const Error ErrCanceled;

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // A context that is cancelled when `parent` is, or when cancelled itself.
  static std::unique_ptr<Context> withCancel(Context& parent);

  void cancel();
  bool cancelled() const;
  // ErrCanceled once cancelled, else no error.
  Error err() const;

  // Waits for `d`; returns false (early) when the context is cancelled.
  bool sleepFor(std::chrono::steady_clock::duration d);

  // Runs `fn` once when the context is cancelled (at once if it already is). The returned
  // id removes it again; fn runs on the cancelling thread.
  using CallbackId = std::uint64_t;
  CallbackId onCancel(std::function<void()> fn);
  void removeCallback(CallbackId id);

 private:
  mutable std::mutex mu_;
  // Held while callbacks run, so removeCallback returns only once its callback is done.
  std::recursive_mutex callbackMu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  CallbackId nextId_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
  Context* parent_ = nullptr;
  CallbackId parentCallback_ = 0;
};

// Removes a cancel callback when it goes out of scope.
class CancelGuard {
 public:
  CancelGuard(Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.onCancel(std::move(fn))) {}
  ~CancelGuard() { ctx_.removeCallback(id_); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Context& ctx_;
  Context::CallbackId id_;
};

}  // namespace kdr
