/*
 * Finds a file name in a Content-Disposition value or a URL and reduces it to a single path
 * component. The two extracting functions are lenient and may return an empty string, ".", ".." or
 * "/". usableFilename is the step that refuses, so a name has to pass through it before it is
 * joined to a directory.
 */
#include "common/download/filename.h"

#include <cctype>
#include <strings.h>
#include <vector>

#include "common/base/text.h"
#include "common/http/http.h"

namespace kdr::download {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 5987 ext-value: charset'language'percent-encoded.
std::string decodeExtValue(std::string_view v) {
  auto first = v.find('\'');
  auto second = first == v.npos ? v.npos : v.find('\'', first + 1);
  if (second == v.npos) return {};
  std::string charset = lower(v.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return {};
  return http::percentDecode(v.substr(second + 1));
}

}  // namespace

std::string dispositionFilename(std::string_view value) {
  std::string plain, extended;
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string key = lower(trimSpace(value.substr(pos, eq - pos)));
    pos = eq + 1;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    std::string param;
    if (pos < value.size() && value[pos] == '"') {
      for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
        // A backslash takes the next character as it is, so \" does not end the name. A semicolon
        // inside the quotes does not end it either.
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        param += value[pos];
      }
      pos = value.find(';', pos);
    } else {
      size_t end = value.find(';', pos);
      param = std::string(trimSpace(value.substr(pos, end == std::string_view::npos ? value.npos : end - pos)));
      pos = end;
    }
    if (key == "filename") plain = param;
    if (key == "filename*") extended = decodeExtValue(param);
  }
  // The extended form wins wherever it stands in the header. If a parameter occurs twice, the
  // later one counts.
  return extended.empty() ? plain : extended;
}

// "/files/a%20b.deb/" gives "a b.deb". Decoding comes first, so an encoded slash separates
// components too.
std::string urlFilename(std::string_view url) {
  auto parsed = http::parseUrl(url);
  std::string path = parsed ? http::percentDecode(parsed->path) : std::string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  if (path == "/") return "/";
  return path.substr(path.rfind('/') + 1);
}

kdr::Result<std::string> usableFilename(std::string_view name) {
  auto unusable = [&] { return fail(Error::New(fmt::format("no usable file name in {}", quote(name)))); };
  // A trailing slash is refused here because the loop would skip the empty part and accept "dir/"
  // as "dir".
  if (name.empty() || name.back() == '/' || name.find('\0') != std::string_view::npos) return unusable();
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    std::string_view part = name.substr(pos, slash == std::string_view::npos ? name.npos : slash - pos);
    // Takes back the part before it, so "a/../b.deb" gives "b.deb", while "a/.." leaves nothing
    // and is refused.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (parts.empty()) return unusable();
  return std::string(parts.back());
}

}  // namespace kdr::download
