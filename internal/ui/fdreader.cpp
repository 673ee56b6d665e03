/*
 * Refills a stream's buffer straight from a descriptor, keeping the end of input apart from a
 * failed read.
 */
#include "internal/ui/fdreader.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kdr::ui {

FdReader::int_type FdReader::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      setg(buf_, buf_, buf_ + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n == 0) return traits_type::eof();
    // A signal came before any byte was read, so reading again loses nothing.
    if (errno == EINTR) continue;
    error_ = errno;
    throw std::system_error(error_, std::generic_category(), "reading standard input");
  }
}

}  // namespace kdr::ui
