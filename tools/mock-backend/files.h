// The files the mock serves: lookup inside the files directory, the newest agent package,
// and byte ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kdr::mock {

// The full path of `name` inside `dir` when `name` is a plain file name (no "/", not "."
// or "..") of an existing regular file; nothing outside `dir` is ever reachable.
std::optional<std::string> fileInDir(const std::string& dir, std::string_view name);

// The full path of `relative` ("a/b/c") inside `dir` when every part of it is a plain name and
// it names an existing regular file; like fileInDir, nothing outside `dir` is reachable.
std::optional<std::string> fileInTree(const std::string& dir, std::string_view relative);

// The file name of package `package` for the backend architecture `arch` ("amd64" or
// "aarch64") in `dir`: "PACKAGE_VERSION_ARCH.deb", where ARCH is amd64 for amd64 and arm64 or
// aarch64 for aarch64. `version` "latest" picks the highest version, any other value that
// exact version.
std::optional<std::string> findPackage(const std::string& dir, std::string_view package,
                                       std::string_view arch, std::string_view version);

// Orders version texts the way people read them: "1.10.0" after "1.9.2". Numeric pieces
// compare as numbers, others as text. Negative, zero or positive like strcmp.
int compareVersions(std::string_view a, std::string_view b);

// A "Range" header applied to a file of `size` bytes.
struct RangeAnswer {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0;  // for Part: first and last byte, inclusive
  std::uint64_t last = 0;
};

// Only a single "bytes=" range is honoured ("A-B", "A-", "-N"); a malformed header or a
// list of ranges gets the whole file, as servers may do.
RangeAnswer applyRange(std::string_view header, std::uint64_t size);

}  // namespace kdr::mock
