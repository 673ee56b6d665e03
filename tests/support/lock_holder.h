// A child process that holds an fcntl write lock on a file, the way apt and dpkg hold theirs,
// under a command name of the test's choosing (header only).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace kdr::sys::testing {

class LockHolderProcess {
 public:
  // Holds the lock on `path` (created when missing) until release() or the object goes away,
  // or, with `hold`, for that long at most.
  LockHolderProcess(const std::string& path, const char* name,
                    std::chrono::milliseconds hold = std::chrono::milliseconds::max()) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      ::prctl(PR_SET_NAME, name);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      char c = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &c, 1);
      // Until the parent's end closes, or the time is up.
      struct pollfd p {done[0], POLLIN, 0};
      ::poll(&p, 1, hold == std::chrono::milliseconds::max() ? -1 : static_cast<int>(hold.count()));
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    release_ = done[1];
    char c = 0;
    if (::read(ready[0], &c, 1) != 1 || c != 'y') ADD_FAILURE() << "the helper could not lock " << path;
    ::close(ready[0]);
  }
  ~LockHolderProcess() { release(); }
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Ends the process, and with it the lock.
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace kdr::sys::testing
