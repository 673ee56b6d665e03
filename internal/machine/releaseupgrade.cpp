/*
 * Reads the settings file, rewrites its text in memory and writes the whole file back, stopping at
 * the first error. The rewrite touches no files, and applying it twice gives the same text as
 * once.
 */
#include "internal/machine/releaseupgrade.h"

#include <vector>

#include "common/base/text.h"
#include "internal/machine/hostname.h"
#include "internal/machine/lines.h"

namespace kdr::machine {

Error EnsureNoReleaseUpgradePrompt(sys::System& s) {
  if (Error e = s.Mkdir("/etc/update-manager", 0755, "root")) return e;
  auto existing = readFileOrEmpty(s, "/etc/update-manager/release-upgrades");
  if (!existing) return existing.error();
  return s.WriteFile("/etc/update-manager/release-upgrades", rewritePromptLine(*existing), 0644, "");
}

std::string rewritePromptLine(std::string_view existing) {
  if (existing.empty()) return "[DEFAULT]\nPrompt=never\n";
  std::vector<std::string> lines = splitLines(existing);
  bool replaced = false;
  for (auto& line : lines) {
    // Trimming lets "  Prompt=lts" match, while "# Prompt=normal" and "NoPrompt=1" do not, since
    // the key must come first.
    if (trimSpace(line).starts_with("Prompt=")) {
      line = "Prompt=never";
      replaced = true;
      break;
    }
  }
  std::string out = join(lines, "\n");
  if (!replaced) {
    if (!out.ends_with('\n')) out += '\n';
    out += "Prompt=never\n";
  }
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace kdr::machine
