/*
 * Builds immutable error nodes and walks their chain; copies and wraps share nodes by pointer,
 * which is what lets is() compare identity.
 */
#include "common/base/error.h"

namespace kdr {

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

const std::string& Error::message() const {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool is(const Error& err, const Error& target) {
  // An empty target stands for success, so it matches just an empty err.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.same(target)) return true;
  }
  return false;
}

}  // namespace kdr
