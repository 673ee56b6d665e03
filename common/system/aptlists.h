// apt's package lists checked against the release files they came with. A power cut while apt
// writes its lists (it renames them into place and leaves the flush to the file system) leaves
// an index empty or cut short beside an intact InRelease; apt then answers "Hit" for the
// unchanged InRelease, keeps the broken index and finds no package in it, run after run. An
// index that is gone is fetched again by the next refresh, so removing the broken ones mends
// the lists.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace kdr::sys {

// Where apt keeps its lists: root's files in root's directory.
inline constexpr const char* aptListsDir = "/var/lib/apt/lists";

// An index in the lists directory that does not match its release file.
struct BrokenList {
  std::string name;    // the file's name in the lists directory
  std::string reason;  // "empty, where its InRelease says 50060337 bytes"
  // false: the release file gives nothing to check it against (it names only compressed forms
  // of an index apt keeps decompressed, or apt recompressed it); only a suspect.
  bool proven = true;

  bool operator==(const BrokenList&) const = default;
};

// The indexes of `dir` (apt's lists directory) that do not match what their release file,
// InRelease or else Release, says of them: another size (empty, cut short) or another SHA-256.
// An InRelease that is itself cut short (no signature at its end) is broken, and so is every
// index of its release. Every index of a release that its release file does not name, and so
// cannot be checked, is a suspect (proven false); so is nothing else. Indexes without a release
// file and whatever is no regular file are left out. A directory that another account can
// write is not looked at (nothing is listed). Nothing is changed.
Result<std::vector<BrokenList>> brokenLists(const std::string& dir);

// The name apt gives the file fetched for `path` (relative to a release file's directory):
// apt's URI quoting ("%5f" for "_"), then "/" as "_". Appended to the release file's name
// without "InRelease" it names the file in the lists directory.
std::string listFileName(std::string_view path);

// What the package operations do about broken lists (ExecSystem::repairPackageLists): before
// the run's first apt-get, broken lists are removed and refreshed; when an installation fails,
// the suspects too, and it is tried once more.
struct PackageListRepair {
  std::string dir = aptListsDir;
  // Told one line for each list removed.
  std::function<void(const std::string& line)> report;
  bool checked = false;  // the lists were looked at before this run's first apt-get
};

}  // namespace kdr::sys
