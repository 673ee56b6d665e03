/*
 * Checks the name, then updates /etc/hostname, /etc/hosts and the running system in that order. A
 * failure ends the run but leaves earlier writes in place.
 */
#include "internal/machine/hostname.h"

#include <vector>

#include "common/base/text.h"
#include "common/system/hostname.h"
#include "internal/machine/lines.h"

namespace kdr::machine {

const Error ErrInvalidHostname = Error::New("invalid hostname");

Error EnsureHostname(sys::System& s, const std::string& name) {
  if (name.empty()) return {};
  if (!sys::ValidHostnameLabel(name)) return errorf("{}: {}", ErrInvalidHostname, quote(name));
  if (Error e = s.WriteFile("/etc/hostname", name + "\n", 0644, "")) return e;
  auto hosts = readFileOrEmpty(s, "/etc/hosts");
  if (!hosts) return hosts.error();
  if (Error e = s.WriteFile("/etc/hosts", rewriteHostsLine(*hosts, name), 0644, "")) return e;
  return s.SetHostname(name);
}

Result<std::string> readFileOrEmpty(sys::System& s, const std::string& path) {
  auto exists = s.FileExists(path);
  if (!exists) return fail(exists.error());
  if (!*exists) return std::string();
  return s.ReadFile(path);
}

namespace {
// The first blank-separated field of a line.
std::string_view firstField(std::string_view line) {
  std::string_view rest = trimSpace(line);
  std::size_t end = rest.find_first_of(" \t\n\v\f\r");
  // Without a blank, `end` is npos and the whole rest is returned; a blank line gives an empty
  // field.
  return rest.substr(0, end);
}
}  // namespace

std::string rewriteHostsLine(std::string_view existing, std::string_view name) {
  std::string wanted = "127.0.1.1\t" + std::string(name);
  std::vector<std::string> lines = splitLines(existing);
  bool replaced = false;
  for (auto& line : lines) {
    if (firstField(line) == "127.0.1.1") {
      line = wanted;
      replaced = true;
      break;
    }
  }
  std::string out = join(lines, "\n");
  if (!replaced) {
    // Keeps the new entry off an unterminated last line, while empty text gets no leading blank
    // line.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += wanted + "\n";
  }
  // Takes effect only after a replacement, since the branch above already ends in a newline.
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace kdr::machine
