#include "common/base/text.h"
#include "internal/enroll/client.h"

namespace kdr::enroll {

Error CheckBaseURL(std::string_view baseURL) {
  auto url = http::parseUrl(baseURL);
  if (!url) return errorf("invalid backend base URL {}: {}", quote(http::redactUrl(baseURL)), url.error());
  if (url->scheme == "https" || http::isLoopbackHost(url->host)) return {};
  return errorf(
      "refusing backend base URL {}: the machine credential travels over it, so it must use https "
      "(plain http is accepted only for a loopback host)",
      quote(http::redactUrl(baseURL)));
}

}  // namespace kdr::enroll
