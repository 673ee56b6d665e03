/*
 * Decides whether the machine is one the installer supports, by architecture and by Ubuntu
 * release. The architecture is the one fixed at build time, while the release is read from
 * os-release: the stream is parsed into a field map, the ID is checked first, and only then is the
 * version compared with 22.04. Failures are returned as errors with a message for the operator,
 * and an empty Error means the system is accepted.
 */
#include "internal/config/detect.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

#include "common/base/text.h"
#include "internal/config/config.h"

namespace kdr::config {
namespace {

constexpr std::size_t maxLineBytes = 65536;

// Stores one os-release line's field, if it has one.
void parseLine(std::string_view raw, std::map<std::string, std::string>& fields) {
  std::string_view line = trimSpace(raw);
  if (line.empty() || line[0] == '#') return;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = trimSpace(line.substr(0, eq));
  std::string_view value = trimSpace(line.substr(eq + 1));
  // All double quotes at both ends are dropped, so "22.04" in quotes becomes 22.04. A value of
  // quotes only becomes empty: find_last_not_of then returns npos, and npos + 1 wraps to 0.
  auto b = value.find_first_not_of('"');
  value = b == std::string_view::npos ? std::string_view{} : value.substr(b);
  value = value.substr(0, value.find_last_not_of('"') + 1);
  // When a key is repeated, the last line wins.
  fields[std::string(key)] = std::string(value);
}

// A decimal integer with an optional sign and nothing else.
Result<long long> parseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a leading minus but no plus, so the plus is removed by hand. That would let
  // "+-5" through, which signTwice rejects.
  bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  bool signTwice = plus && !digits.empty() && digits[0] == '-';
  if (signTwice || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return fail(Error::New(fmt::format("{} is not a decimal integer", quote(s))));
  }
  // Tested after the syntax check, so an overlong number followed by other characters is reported
  // as malformed, not as out of range.
  if (ec == std::errc::result_out_of_range) {
    return fail(Error::New(fmt::format("{} is out of range", quote(s))));
  }
  return v;
}

}  // namespace

std::string DetectArch() { return std::string(BuildArch); }

Result<Arch> ArchFor(const std::string& buildArch) {
  if (buildArch == "amd64") return Arch{"amd64", "amd64"};
  if (buildArch == "arm64") return Arch{"arm64", "aarch64"};
  return fail(errorf("unsupported architecture {}: kdr-install supports amd64 and arm64 only",
                     quote(buildArch)));
}

Error DetectOS() {
  std::ifstream f("/etc/os-release", std::ios::binary);
  if (!f) {
    return errorf("reading /etc/os-release: {}",
                  Error::New(std::error_code(errno, std::generic_category()).message()));
  }
  return CheckOSRelease(f);
}

Error CheckOSRelease(std::istream& r) {
  auto fields = parseOSRelease(r);
  if (!fields) return fields.error();
  auto get = [&](const char* key) {
    auto it = fields->find(key);
    return it == fields->end() ? std::string() : it->second;
  };
  std::string id = get("ID");
  if (id != "ubuntu") {
    return errorf("unsupported OS {}: kdr-install requires Ubuntu 22.04 or newer", quote(id));
  }
  std::string version = get("VERSION_ID");
  // A missing VERSION_ID and an empty one both end here.
  if (version.empty()) {
    return Error::New("could not determine Ubuntu version from /etc/os-release");
  }
  // The minimum is 22, 4 because the parts are compared as integers: "22.04" gives 22 and 4, and
  // "22.10" passes since 10 >= 4.
  auto ok = versionAtLeast(version, 22, 4);
  if (!ok) return ok.error();
  if (!*ok) {
    return errorf("unsupported Ubuntu version {}: kdr-install requires 22.04 or newer",
                  quote(version));
  }
  return {};
}

Result<std::map<std::string, std::string>> parseOSRelease(std::istream& r) {
  std::map<std::string, std::string> fields;
  std::string line;
  char buf[4096];
  for (;;) {
    // Cleared so that a value seen after a failed read comes from that read; if it is still 0, the
    // generic text is used.
    errno = 0;
    r.read(buf, sizeof buf);
    std::size_t n = static_cast<std::size_t>(r.gcount());
    if (r.bad()) {
      int e = errno;
      std::string why = e ? std::error_code(e, std::generic_category()).message() : "read error";
      return fail(errorf("scanning os-release: {}", Error::New(why)));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        // The limit holds across buffers, since `line` carries over from one read to the next. The
        // longest accepted line has 65535 bytes without its line break.
        if (line.size() >= maxLineBytes) {
          return fail(errorf("scanning os-release: {}", Error::New("line too long")));
        }
        continue;
      }
      parseLine(line, fields);
      line.clear();
    }
    if (n < sizeof buf) break;  // end of input
  }
  // The last line may lack a line break and would otherwise be lost.
  if (!line.empty()) parseLine(line, fields);
  return fields;
}

Result<bool> versionAtLeast(const std::string& version, long long minMajor, long long minMinor) {
  std::string_view v = version;
  auto dot = v.find('.');
  std::string_view majorText = v.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
  auto major = parseInt(majorText);
  if (!major) return fail(errorf("parsing version {}: {}", quote(version), major.error()));
  // A version without a minor part counts as minor 0, so "22" is below 22.04 while "24" passes on
  // its major part.
  long long minor = 0;
  if (!rest.empty()) {
    auto m = parseInt(rest);
    if (!m) return fail(errorf("parsing version {}: {}", quote(version), m.error()));
    minor = *m;
  }
  if (*major != minMajor) return *major > minMajor;
  return minor >= minMinor;
}

}  // namespace kdr::config
