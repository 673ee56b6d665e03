/*
 * Closes a held descriptor when it is replaced or destroyed.
 */
#include "common/system/fd.h"

#include <unistd.h>

namespace kdr::sys {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check, self-move would keep a closed descriptor.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kdr::sys
