#include "common/system/sudoers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/system/fd.h"
#include "common/system/files.h"

namespace kdr::sys {

std::string passwordlessSudoLine(const std::string& user) {
  return fmt::format("{} ALL=(ALL) NOPASSWD: ALL\n", user);
}

// Checked in a file without a name (O_TMPFILE) that visudo opens through /proc: a file with
// a name would stay behind when the run is killed, and not every visudo reads standard input.
Error ExecSystem::ValidateSudoers(const std::string& content) {
  const std::string dir = tempDir();
  Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errorf("creating temp sudoers file: {}", pathError("open", dir, errno));
  const std::string path = fmt::format("/proc/{}/fd/{}", ::getpid(), fd.get());
  if (Error e = writeAll(fd.get(), content, path)) return errorf("writing temp sudoers file: {}", e);
  return run("visudo", {"-cf", path});
}

Error EnsurePasswordlessSudo(System& s, const std::string& user) {
  std::string content = passwordlessSudoLine(user);
  if (Error e = s.ValidateSudoers(content)) return errorf("validating sudoers for {}: {}", user, e);
  return s.WriteFile("/etc/sudoers.d/" + user, content, 0440, "root");
}

}  // namespace kdr::sys
