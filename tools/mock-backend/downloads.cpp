// The download half of the backend: the MeshCentral agent and settings, the agent package,
// the RustDesk release path and the redirect targets.
#include <filesystem>

#include <fmt/format.h>

#include "common/base/text.h"
#include "tools/mock-backend/backend.h"
#include "tools/mock-backend/files.h"

namespace kdr::mock {
namespace {

// The single value of `key`, or nothing when it is missing or repeated.
std::optional<std::string> single(const QueryParams& query, std::string_view key) {
  auto values = queryValues(query, key);
  if (values.size() != 1) return std::nullopt;
  return values[0];
}

// False for an empty optional, so callers may dereference `arch` once this has passed.
bool knownArch(const std::optional<std::string>& arch) { return arch && (*arch == "amd64" || *arch == "aarch64"); }

// "host" or "host:port"; an IPv6 literal is written in brackets.
bool hasPort(std::string_view host) {
  // The colons inside the brackets must not count: "[::1]:8443" has its bracket at 4 and a colon
  // at 5, while "[::1]" ends at the bracket and has no port.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':';
  }
  return host.find(':') != std::string_view::npos;
}

}  // namespace

Reply Backend::meshAgent(const Request& req, const QueryParams& query) {
  auto arch = single(query, "arch");
  if (!knownArch(arch)) return errorReply(400, "bad_request", "arch must be amd64 or aarch64");
  std::string name = "meshagent-" + *arch;
  // An agent file for the architecture is preferred; when neither exists, the 404 names plain
  // "meshagent".
  if (!fileInDir(files_, name)) name = "meshagent";
  return download(req, name);
}

Reply Backend::package(const Request& req, const QueryParams& query) {
  auto arch = single(query, "arch");
  auto version = single(query, "version");
  if (!knownArch(arch)) return errorReply(400, "bad_request", "arch must be amd64 or aarch64");
  if (!version || version->empty()) return errorReply(400, "bad_request", "version is required");
  auto name = findPackage(files_, "kdr-agent", *arch, *version);
  if (!name) {
    return errorReply(404, "not_found", fmt::format("no kdr-agent package for {} version {}", *arch, quote(*version)));
  }
  return download(req, *name);
}

Reply Backend::download(const Request& req, const std::string& name) {
  // A missing file is answered with 404 at once instead of a redirect that would lead to one. Any
  // mode other than "off" and "cross" gives a Location without a host.
  if (settings_.redirect == "off" || !fileInDir(files_, name)) return serveFile(req, name);
  Reply r;
  r.status = 302;
  std::string location = "/files/" + name;
  if (settings_.redirect == "cross") {
    std::string host = settings_.redirectHost;
    if (!hasPort(host)) host += fmt::format(":{}", req.localPort);
    location = fmt::format("{}://{}{}", req.tls ? "https" : "http", host, location);
  }
  r.headers.emplace_back("Location", location);
  return r;
}

Reply Backend::serveFile(const Request& req, const std::string& name) {
  return servePath(req, fileInDir(files_, name), name);
}

Reply Backend::servePath(const Request& req, const std::optional<std::string>& path, const std::string& name) {
  if (!path) return errorReply(404, "not_found", fmt::format("no file {}", quote(name)));
  std::error_code ec;
  // The error_code overload turns a failure into a 500 reply instead of an exception.
  std::uint64_t size = std::filesystem::file_size(*path, ec);
  if (ec) return errorReply(500, "internal", fmt::format("sizing {}: {}", name, ec.message()));

  Reply r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  if (settings_.range) r.headers.emplace_back("Accept-Ranges", "bytes");
  if (settings_.contentDisposition) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    // "pool/main/a.deb" gives "a.deb".
    std::string_view base = std::string_view(name).substr(name.rfind('/') + 1);
    r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", base));
  }
  r.file = *path;
  r.length = size;
  r.rate = settings_.rate;
  r.headOnly = req.method == "HEAD";
  // HEAD ignores Range and reports the full size.
  if (!settings_.range || req.range.empty() || req.method != "GET") return r;

  RangeAnswer range = applyRange(req.range, size);
  if (range.kind == RangeAnswer::Unsatisfiable) {
    r.status = 416;
    // Clearing `file` makes bodyLength() count the empty body.
    r.file.clear();
    r.length = 0;
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
  } else if (range.kind == RangeAnswer::Part) {
    r.status = 206;
    r.offset = range.first;
    // Both ends are inclusive: bytes 10 to 19 of 100 give offset 10, length 10 and "bytes
    // 10-19/100". Any other kind of answer keeps status 200 and the whole file.
    r.length = range.last - range.first + 1;
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
  }
  return r;
}

}  // namespace kdr::mock
