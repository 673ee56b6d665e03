#include "common/system/package_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/fd.h"
#include "common/system/files.h"

namespace kdr::sys {
namespace {

// The command name of process `pid`: at most 15 bytes that the process chose itself, so
// escaped. Empty when the process has gone meanwhile or cannot be looked at.
std::string commandName(long pid) {
  Fd fd(::open(fmt::format("/proc/{}/comm", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  return escapeControls(trimSpace(std::string_view(buf, static_cast<std::size_t>(n))));
}

std::string waitingFor(const LockHolder& h) { return "another package manager to finish (" + describe(h) + ")"; }

}  // namespace

Result<std::optional<LockHolder>> lockHolder(const std::vector<std::string>& locks) {
  for (const auto& lock : locks) {
    // Read-only and without O_CREAT: looking creates and changes nothing. O_NONBLOCK: a FIFO
    // put in a lock's place must not hang the installer.
    Fd fd(::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;
      return fail(pathError("open", lock, errno));
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_GETLK, &fl) != 0) return fail(pathError("fcntl F_GETLK", lock, errno));
    if (fl.l_type == F_UNLCK) continue;
    // An open-file-description lock reports -1, a holder outside this PID namespace 0.
    long pid = fl.l_pid > 0 ? fl.l_pid : 0;
    return std::optional<LockHolder>(LockHolder{.lock = lock, .pid = pid, .command = pid ? commandName(pid) : ""});
  }
  return std::optional<LockHolder>();
}

std::string describe(const LockHolder& h) {
  if (h.pid <= 0) return "pid unknown, holding " + h.lock;
  if (h.command.empty()) return fmt::format("pid {}", h.pid);
  return fmt::format("{}, pid {}", h.command, h.pid);
}

Error untilPackageLocksFree(System& s, PolledWait& wait) {
  const auto start = wait.now();
  std::optional<LockHolder> last;
  for (;;) {
    auto holder = s.PackageLockHolder();
    if (!holder || !*holder) break;
    auto waited = wait.now() - start;
    if (wait.exhausted(waited)) {
      wait.spent += waited;
      const LockHolder& h = **holder;
      std::string who = h.pid > 0 ? describe(h) + ", holding " + h.lock : describe(h);
      return errorf("another package manager is still running ({}) after kdr-install waited {} for it; "
                    "run kdr-install again when it has finished",
                    who, durationText(std::chrono::duration_cast<std::chrono::seconds>(wait.spent)));
    }
    last = *holder;
    wait.tell(waitingFor(*last), waited, false);
    wait.pause(waited);
  }
  auto waited = wait.now() - start;
  wait.spent += waited;
  if (last) wait.tell(waitingFor(*last), waited, true);
  return {};
}

}  // namespace kdr::sys
