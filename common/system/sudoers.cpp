#include "common/system/sudoers.h"

#include <fmt/format.h>

#include "common/system/files.h"

namespace kdr::sys {

std::string passwordlessSudoLine(const std::string& user) {
  return fmt::format("{} ALL=(ALL) NOPASSWD: ALL\n", user);
}

// Not every visudo reads standard input: it is given a file.
Error ExecSystem::ValidateSudoers(const std::string& content) {
  HandedFile file;
  if (Error e = handOver(file, content, "kdr-sudoers-*", "temp sudoers file")) return e;
  return run("visudo", {"-cf", file.path});
}

Error EnsurePasswordlessSudo(System& s, const std::string& user) {
  std::string content = passwordlessSudoLine(user);
  if (Error e = s.ValidateSudoers(content)) return errorf("validating sudoers for {}: {}", user, e);
  return s.WriteFile("/etc/sudoers.d/" + user, content, 0440, "root");
}

}  // namespace kdr::sys
