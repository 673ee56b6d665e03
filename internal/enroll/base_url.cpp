#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "common/base/text.h"
#include "internal/enroll/client.h"

namespace kdr::enroll {
namespace {

bool loopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

Error CheckBaseURL(std::string_view baseURL) {
  auto url = http::parseUrl(baseURL);
  if (!url) return errorf("invalid backend base URL {}: {}", quote(baseURL), url.error());
  if (url->scheme == "https" || loopbackHost(url->host)) return {};
  return errorf(
      "refusing backend base URL {}: the machine credential travels over it, so it must use https "
      "(plain http is accepted only for a loopback host)",
      quote(baseURL));
}

}  // namespace kdr::enroll
