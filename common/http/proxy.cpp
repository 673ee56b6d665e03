/*
 * Picks the proxy for a target from environment variables. Loopback targets go direct before any
 * variable is read; otherwise the scheme selects the proxy variable, and the NO_PROXY list is
 * walked until an entry matches, which also means a direct connection. Nothing is cached, so each
 * call sees the environment as it is then.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/http/http.h"
#include "common/base/text.h"

namespace kdr::http {

namespace {

// A variable set to the empty string counts as unset, so the lower-case spelling is still
// consulted.
std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// Parses "a.b.c.d/n" or "x::y/n" and tests whether `host` (an address) lies inside.
bool inCidr(std::string_view cidr, const std::string& host) {
  auto slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  int len = 0;
  if (::inet_pton(AF_INET, net.c_str(), a) == 1 && ::inet_pton(AF_INET, host.c_str(), b) == 1) {
    len = 4;
  } else if (::inet_pton(AF_INET6, net.c_str(), a) == 1 && ::inet_pton(AF_INET6, host.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry: "*", an address, a CIDR block, or a domain ("example.com" matches it
// and its subdomains, ".example.com" only the subdomains), each optionally with ":port".
bool entryMatches(std::string entry, const Url& target) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) return inCidr(entry, target.host);
  std::string port;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!port.empty() && port != std::to_string(target.port)) return false;
  for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (entry.starts_with("*.")) entry = entry.substr(1);
  if (entry.starts_with('.')) return target.host.ends_with(entry);
  return target.host == entry || target.host.ends_with("." + entry);
}

}  // namespace

std::string proxyFromEnvironment(const Url& target) {
  if (isLoopbackHost(target.host) || target.host.ends_with(".localhost")) return {};
  std::string proxy = target.scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                                                : envAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  std::string noProxy = envAny("NO_PROXY", "no_proxy");
  size_t pos = 0;
  // With "a," the last round starts at pos == size, where substr is still valid and yields an
  // empty entry that is skipped.
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    std::string entry(trimSpace(std::string_view(noProxy).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (!entry.empty() && entryMatches(entry, target)) return {};
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace kdr::http
