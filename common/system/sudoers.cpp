#include "common/system/sudoers.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/system/files.h"

namespace kdr::sys {

std::string passwordlessSudoLine(const std::string& user) {
  return fmt::format("{} ALL=(ALL) NOPASSWD: ALL\n", user);
}

Error ExecSystem::ValidateSudoers(const std::string& content) {
  std::string path;
  auto created = createTemp(tempDir(), "kdr-sudoers-*", path);
  if (!created) return errorf("creating temp sudoers file: {}", created.error());
  struct Remove {
    std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};
  int fd = *created;
  if (Error e = writeAll(fd, content, path)) {
    ::close(fd);
    return errorf("writing temp sudoers file: {}", e);
  }
  if (::close(fd) != 0) return errorf("closing temp sudoers file: {}", pathError("close", path, errno));
  return run("visudo", {"-cf", path});
}

Error EnsurePasswordlessSudo(System& s, const std::string& user) {
  std::string content = passwordlessSudoLine(user);
  if (Error e = s.ValidateSudoers(content)) return errorf("validating sudoers for {}: {}", user, e);
  return s.WriteFile("/etc/sudoers.d/" + user, content, 0440, "root");
}

}  // namespace kdr::sys
