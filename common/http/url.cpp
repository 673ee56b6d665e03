#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/base/text.h"
#include "common/http/http.h"

namespace kdr::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// Bytes that may not appear raw in a request line are escaped; existing escapes stay.
std::string escapeForWire(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) !=
                                      std::string_view::npos) {
      appendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string_view> segs;
  bool trailingSlash = false;
  size_t pos = 0;
  if (!in.empty() && in[0] == '/') pos = 1;
  while (pos <= in.size()) {
    size_t next = in.find('/', pos);
    std::string_view seg = in.substr(pos, next == std::string_view::npos ? in.npos : next - pos);
    bool last = next == std::string_view::npos;
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      trailingSlash = last;
    } else {
      segs.push_back(seg);
      trailingSlash = false;
    }
    if (last) break;
    pos = next + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  if (trailingSlash && out.back() != '/') out += '/';
  return out;
}

Error parseError(std::string_view text, std::string_view why) {
  return Error::New(fmt::format("parse {}: {}", quote(redactUrl(text)), why));
}

std::string queryUnescape(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return percentDecode(plus);
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail(parseError(text, "invalid control character in URL"));
  }
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != rest.npos) rest = rest.substr(0, hash);
  auto colon = rest.find("://");
  if (colon == rest.npos) return fail(parseError(text, "missing scheme"));
  Url u;
  u.scheme = lower(rest.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") {
    return fail(Error::New(fmt::format("unsupported protocol scheme {}", quote(u.scheme))));
  }
  rest = rest.substr(colon + 3);
  size_t authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  rest = authEnd == rest.npos ? std::string_view() : rest.substr(authEnd);
  if (auto at = authority.rfind('@'); at != authority.npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view portText;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == authority.npos) return fail(parseError(text, "missing ']' in host"));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(parseError(text, "invalid character after host"));
      portText = after.substr(1);
    }
  } else {
    auto pc = authority.rfind(':');
    u.host = lower(authority.substr(0, pc));
    if (pc != authority.npos) portText = authority.substr(pc + 1);
  }
  if (u.host.empty()) return fail(parseError(text, "missing host"));
  u.port = defaultPort(u.scheme);
  if (!portText.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) {
      return fail(parseError(text, fmt::format("invalid port {}", quote(portText))));
    }
    u.port = static_cast<std::uint16_t>(value);
  }
  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (u.path.empty()) u.path = "/";
  if (q != rest.npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
  }
  return u;
}

Result<Url> resolveReference(const Url& base, std::string_view ref) {
  if (auto hash = ref.find('#'); hash != ref.npos) ref = ref.substr(0, hash);
  auto schemeEnd = ref.find("://");
  if (schemeEnd != ref.npos && ref.find_first_of("/?") > schemeEnd) return parseUrl(ref);
  if (ref.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(ref));
  Url u = base;
  if (ref.empty()) return u;
  auto q = ref.find('?');
  std::string_view refPath = ref.substr(0, q);
  u.hasQuery = q != ref.npos;
  u.query = u.hasQuery ? std::string(ref.substr(q + 1)) : std::string();
  if (refPath.empty()) {
    if (!u.hasQuery) u.query = base.query, u.hasQuery = base.hasQuery;
    return u;
  }
  if (refPath.starts_with('/')) {
    u.path = removeDotSegments(refPath);
  } else {
    std::string merged = base.path.substr(0, base.path.rfind('/') + 1);
    merged += refPath;
    u.path = removeDotSegments(merged);
  }
  for (unsigned char c : u.path) {
    if (c < 0x20 || c == 0x7f) return fail(parseError(ref, "invalid control character in URL"));
  }
  return u;
}

std::string redactUrl(std::string_view url) {
  size_t start = 0;
  if (auto scheme = url.find("://"); scheme != url.npos && url.find_first_of("/?#") > scheme) {
    start = scheme + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == url.npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == authority.npos) return std::string(url);
  return std::string(url.substr(0, start)) + "[REDACTED]" + std::string(url.substr(start + at));
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string Url::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != defaultPort(scheme)) h += ":" + std::to_string(port);
  return h;
}

std::string Url::text() const { return scheme + "://" + hostPort() + target(); }

std::string Url::origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port);
}

std::string Url::target() const {
  std::string t = escapeForWire(path);
  if (hasQuery) t += "?" + escapeForWire(query);
  return t;
}

void Url::setQueryParam(std::string_view key, std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == rest.npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k = queryUnescape(part.substr(0, eq));
    std::string v = eq == part.npos ? "" : queryUnescape(part.substr(eq + 1));
    if (k != key) params.emplace_back(std::move(k), std::move(v));
  }
  params.emplace_back(std::string(key), std::string(value));
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  query.clear();
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  hasQuery = true;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace kdr::http
