/*
 * Reads the login screen's settings, rewrites them as text in memory and writes the whole file
 * back. The rewriting touches no files, and a second pass over its own result changes nothing.
 */
#include "internal/machine/loginscreen.h"

#include <vector>

#include "common/base/text.h"
#include "internal/machine/hostname.h"
#include "internal/machine/lines.h"

namespace kdr::machine {
namespace {

const std::string section = "[org/gnome/login-screen]";
const std::string wanted = "disable-user-list=true";

// Whether `line` sets the key: "disable-user-list", blanks, "=". A comment does not.
bool setsUserList(std::string_view line) {
  // "  disable-user-list = false" leaves "= false" and counts; "disable-user-list-x=false" leaves
  // "-x=false" and does not.
  std::string_view rest = trimSpace(line);
  if (!rest.starts_with("disable-user-list")) return false;
  rest = trimSpace(rest.substr(std::string_view("disable-user-list").size()));
  return rest.starts_with('=');
}

}  // namespace

Error EnsureLoginScreenListsNoAccounts(sys::System& s) {
  if (Error e = s.Mkdir("/etc/gdm3", 0755, "root")) return e;
  auto existing = readFileOrEmpty(s, std::string(greeterSettingsPath));
  // Stopping here keeps a failed read from replacing the file with a bare section.
  if (!existing) return existing.error();
  return s.WriteFile(std::string(greeterSettingsPath), rewriteUserListLine(*existing), 0644, "root");
}

std::string rewriteUserListLine(std::string_view existing) {
  std::vector<std::string> lines = splitLines(existing);
  // GDM reads every section of that name, the later ones last: each line must say true.
  std::size_t firstSection = lines.size();
  bool inSection = false, set = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trimSpace(lines[i]);
    if (t.starts_with('[')) {
      // Any other header ends the section, so the same key elsewhere is left alone.
      inSection = t == section;
      if (inSection && firstSection == lines.size()) firstSection = i;
    } else if (inSection && setsUserList(lines[i])) {
      lines[i] = wanted;
      set = true;
    }
  }
  // Inserted after the loop, so its indexes stay valid.
  if (!set && firstSection < lines.size()) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(firstSection) + 1, wanted);
    set = true;
  }
  std::string out = join(lines, "\n");
  if (!set) {
    // Ends an unfinished last line, then adds a blank one: "a" becomes "a", an empty line, the
    // section.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    if (!out.empty()) out += '\n';
    out += section + "\n" + wanted + "\n";
  }
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace kdr::machine
