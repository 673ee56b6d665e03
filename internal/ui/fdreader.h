// The console's input: a 4096-byte buffer over a file descriptor. Unlike std::cin, it tells a
// failed read apart from the end of input, so a question is not silently answered "no".
#pragma once

#include <streambuf>

namespace kdr::ui {

class FdReader : public std::streambuf {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

  // The errno of the read that failed; 0 while none has.
  int error() const { return error_; }

 protected:
  // A failed read throws, which the reading stream turns into its bad state.
  int_type underflow() override;

 private:
  int fd_;
  int error_ = 0;
  char buf_[4096];
};

}  // namespace kdr::ui
