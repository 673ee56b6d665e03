#include "common/system/sudoers.h"

#include <fmt/format.h>

namespace kdr::sys {

std::string passwordlessSudoLine(const std::string& user) {
  return fmt::format("{} ALL=(ALL) NOPASSWD: ALL\n", user);
}

// Checked on standard input: a temporary file would stay behind when the run is killed.
Error ExecSystem::ValidateSudoers(const std::string& content) { return runStdin(content, "visudo", {"-cf", "-"}); }

Error EnsurePasswordlessSudo(System& s, const std::string& user) {
  std::string content = passwordlessSudoLine(user);
  if (Error e = s.ValidateSudoers(content)) return errorf("validating sudoers for {}: {}", user, e);
  return s.WriteFile("/etc/sudoers.d/" + user, content, 0440, "root");
}

}  // namespace kdr::sys
