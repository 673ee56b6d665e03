/*
 * Sets up an apt source in dependency order: keyring directory, key, source list, then a
 * package-list refresh. The first error is returned at once and earlier writes stay.
 */
#include "internal/machine/apt.h"

namespace kdr::machine {

Error AddAptRepo(sys::System& s, const std::string& name, std::string_view key,
                 const std::string& keyringPath, const std::string& sourcesLine) {
  if (Error e = s.Mkdir("/etc/apt/keyrings", 0755, "root")) return e;
  if (Error e = s.WriteFile(keyringPath, std::string(key), 0644, "root")) return e;
  if (Error e = s.WriteFile("/etc/apt/sources.list.d/" + name + ".list", sourcesLine + "\n", 0644,
                            "root")) {
    return e;
  }
  return s.AptUpdate();
}

}  // namespace kdr::machine
