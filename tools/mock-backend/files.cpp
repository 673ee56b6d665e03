/*
 * Answers three questions for a file server: which path on disk a requested name stands for, which
 * package file fits an architecture and version, and which bytes a Range header selects.
 * fileInTree checks the leading parts of a path and leaves the last one to fileInDir. findPackage
 * ranks candidates with compareVersions, which splits versions into pieces and reads digit runs
 * with parseNumber, as applyRange does for its offsets. No state is kept between calls.
 */
#include "tools/mock-backend/files.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <vector>

namespace kdr::mock {
namespace fs = std::filesystem;

namespace {

// True only when the whole text is one decimal number that fits 64 bits: "12x", "-1" and an
// overflowing run all fail. from_chars stops at trailing characters without an error, so the end
// check has to refuse them.
bool parseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits "1.10.0-rc1" into "1", "10", "0", "rc", "1".
std::vector<std::string_view> versionPieces(std::string_view v) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < v.size()) {
    if (!isDigit(v[i]) && !std::isalpha(static_cast<unsigned char>(v[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool digits = isDigit(v[i]);
    while (j < v.size() && (digits ? isDigit(v[j]) : std::isalpha(static_cast<unsigned char>(v[j])) != 0)) ++j;
    // The pieces are views into the caller's text, which must outlive them.
    pieces.push_back(v.substr(i, j - i));
    i = j;
  }
  return pieces;
}

std::vector<std::string_view> archNames(std::string_view arch) {
  if (arch == "amd64") return {"amd64"};
  if (arch == "aarch64") return {"arm64", "aarch64"};
  // An unknown architecture has no names, so findPackage matches nothing for it.
  return {};
}

}  // namespace

std::optional<std::string> fileInDir(const std::string& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path path = fs::path(dir) / std::string(name);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path.string();
}

std::optional<std::string> fileInTree(const std::string& dir, std::string_view relative) {
  std::string path = dir;
  // For "a/b/c" the loop extends the path to dir/a and dir/a/b, then fileInDir checks "c". A
  // doubled or trailing slash leaves an empty part and is refused.
  auto slash = relative.find('/');
  while (slash != std::string_view::npos) {
    std::string_view part = relative.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    path += "/" + std::string(part);
    relative.remove_prefix(slash + 1);
    slash = relative.find('/');
  }
  return fileInDir(path, relative);
}

std::optional<std::string> findPackage(const std::string& dir, std::string_view package,
                                       std::string_view arch, std::string_view version) {
  std::optional<std::string> best;
  std::string bestVersion;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    std::string prefix = std::string(package) + "_";
    if (!name.starts_with(prefix) || !name.ends_with(".deb")) continue;
    // ".deb" holds no underscore, so it cannot overlap the prefix and the subtraction cannot wrap.
    // "kdr-agent_1.2.3_amd64.deb" leaves "1.2.3_amd64".
    std::string_view rest = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    auto underscore = rest.rfind('_');
    if (underscore == std::string_view::npos || underscore == 0) continue;
    std::string_view fileVersion = rest.substr(0, underscore);
    std::string_view fileArch = rest.substr(underscore + 1);
    bool archMatches = false;
    for (auto a : archNames(arch)) archMatches = archMatches || fileArch == a;
    if (!archMatches) continue;
    if (version == "latest") {
      if (!best || compareVersions(fileVersion, bestVersion) > 0) {
        best = name;
        // Copied because fileVersion points into `name`, which ends with this iteration.
        bestVersion = std::string(fileVersion);
      }
    } else if (fileVersion == version) {
      return name;
    }
  }
  return best;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = versionPieces(a);
  auto pb = versionPieces(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    std::uint64_t na = 0, nb = 0;
    bool numA = parseNumber(pa[i], na), numB = parseNumber(pb[i], nb);
    if (numA && numB) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (numA != numB) {
      return numA ? 1 : -1;  // 1.0.1 is newer than 1.0.rc
    } else if (int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared pieces are equal, so the longer version is the newer: "1.2" sorts before "1.2.1".
  // Separators never count, which makes "1.0" and "1-0" equal.
  if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
  return 0;
}

RangeAnswer applyRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return {};
  std::string_view spec = header.substr(unit.size());
  if (spec.find(',') != std::string_view::npos) return {};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view from = spec.substr(0, dash), to = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (from.empty()) {  // the last N bytes
    if (!parseNumber(to, last)) return {};
    // Settled before size - 1 is computed, which would wrap for an empty file.
    if (last == 0 || size == 0) return {RangeAnswer::Unsatisfiable};
    // With 300 bytes, "-100" gives 200 to 299, and "-500" is cut to the whole 0 to 299.
    first = last >= size ? 0 : size - last;
    return {RangeAnswer::Part, first, size - 1};
  }
  if (!parseNumber(from, first)) return {};
  if (to.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!parseNumber(to, last) || last < first) {
    return {};
  }
  // Must come before the clamp below: it catches an empty file, so size - 1 cannot wrap there. For
  // 300 bytes, "300-" ends here and "250-999" becomes 250 to 299.
  if (first >= size) return {RangeAnswer::Unsatisfiable};
  if (last >= size) last = size - 1;
  return {RangeAnswer::Part, first, last};
}

}  // namespace kdr::mock
