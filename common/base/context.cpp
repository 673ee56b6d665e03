/*
 * Cancellation is a one-way flag guarded by mu_, with callbacks moved out under that lock and run
 * after it is released, so a callback may query this same context. Where both mutexes are held,
 * callbackMu_ is taken first. A child registers itself as a callback on its parent, which must
 * outlive it.
 */
#include "common/base/context.h"

#include <vector>

namespace kdr {

const Error ErrCanceled = Error::New("context canceled");

Context::~Context() {
  if (parent_) parent_->removeCallback(parentCallback_);
}

std::unique_ptr<Context> Context::withCancel(Context& parent) {
  auto child = std::make_unique<Context>();
  Context* raw = child.get();
  child->parent_ = &parent;
  child->parentCallback_ = parent.onCancel([raw] { raw->cancel(); });
  return child;
}

void Context::cancel() {
  std::lock_guard running(callbackMu_);
  std::map<CallbackId, std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    // A repeat call stops here, so callbacks run once.
    if (cancelled_) return;
    cancelled_ = true;
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : run) fn();
}

bool Context::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Error Context::err() const { return cancelled() ? ErrCanceled : Error(); }

bool Context::sleepFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return cancelled_; });
}

Context::CallbackId Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so a later removeCallback(0) erases nothing.
  return 0;
}

void Context::removeCallback(CallbackId id) {
  std::lock_guard running(callbackMu_);
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace kdr
