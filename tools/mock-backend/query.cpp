/*
 * Takes a request target apart: splitTarget cuts off the query, parseQuery turns that into decoded
 * pairs, and queryValues picks out the values of one key. Nothing here reports an error; malformed
 * escapes stay as written.
 */
#include "tools/mock-backend/query.h"

namespace kdr::mock {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

QueryParams parseQuery(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // npos + 1 would wrap to 0 and the query would never shrink, so the last part is handled
    // apart.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(formDecode(part), "");
    } else {
      // Decoding after the split keeps an escaped "%26" or "%3D" from acting as a separator.
      params.emplace_back(formDecode(part.substr(0, eq)), formDecode(part.substr(eq + 1)));
    }
  }
  return params;
}

std::vector<std::string> queryValues(const QueryParams& params, std::string_view key) {
  std::vector<std::string> values;
  for (const auto& [k, v] : params) {
    if (k == key) values.push_back(v);
  }
  return values;
}

// Both views point into the target's text, which must outlive them.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace kdr::mock
