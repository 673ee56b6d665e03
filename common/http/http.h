// The program's one HTTP client: plain HTTP and HTTPS verified against the system's trust
// store, redirects, proxies from the environment and cancellation through a Context.
// Nothing a server sends can make it wait or grow without bound, or give up TLS: every phase
// has a time limit, header blocks are bounded, a redirect from https to plain http is
// refused unless it stays on the machine, and a body that ends with the connection must end
// with a TLS close_notify over https.
//
// Every failure is an error value naming the request ("GET \"https://...\": ..."); callers
// put their own action in front ("calling enrol-poll endpoint: %w"). A cancelled context
// gives an error that wraps kdr::ErrCanceled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/version.h"

namespace kdr::http {

// The User-Agent every request carries.
inline constexpr std::string_view UserAgent = "kdr-install/" KDR_VERSION;

// Header fields in the order they were added; names compare without regard to case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  bool has(std::string_view name) const;
  // The first value of that name, or "" when there is none.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
};

// An absolute http or https URL, split the way a request needs it.
struct Url {
  std::string scheme;      // "http" or "https", lower case
  std::string userinfo;    // "user:password" before the "@", still percent-encoded
  std::string host;        // name or address; an IPv6 address without brackets
  std::uint16_t port = 0;  // the explicit port, else 80 or 443
  std::string path;        // as written (still percent-encoded), "/" when empty
  std::string query;       // without the "?"; may be empty
  bool hasQuery = false;   // a "?" was present, even with nothing after it

  // "scheme://host[:port]/path[?query]", the port only when it is not the default.
  std::string text() const;
  // "scheme://host:port": what a credential is bound to.
  std::string origin() const;
  // Path and query as sent in the request line.
  std::string target() const;
  // The host as it goes into a Host header or a CONNECT line (brackets for IPv6, port when
  // it is not the default).
  std::string hostPort() const;
  // Sets a query parameter, replacing every value it had, and writes the whole query
  // form-encoded with its keys sorted.
  void setQueryParam(std::string_view key, std::string_view value);
};

// Parses an absolute http or https URL; a fragment is dropped.
Result<Url> parseUrl(std::string_view text);
// Resolves `ref` (a Location header: absolute, scheme-relative, absolute-path or relative)
// against `base`.
Result<Url> resolveReference(const Url& base, std::string_view ref);
// Form encoding of a query component: space as "+", everything but A-Z a-z 0-9 -_.~ as %XX.
std::string queryEscape(std::string_view s);
// Decodes %XX escapes; a malformed escape is kept as written.
std::string percentDecode(std::string_view s);
// `url` as it may appear in a message or log record: a "user:password@" part is replaced by
// "[REDACTED]@". Works on text that does not parse as a URL too.
std::string redactUrl(std::string_view url);
// "localhost" or a loopback address (127.0.0.0/8, ::1): traffic that never leaves the machine.
bool isLoopbackHost(std::string_view host);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;      // empty for stream()
  std::string finalUrl;  // the URL that answered, after redirects
};

struct Options {
  // Redirects followed before giving up.
  int maxRedirects = 10;
  // Trust only the certificates in this PEM file instead of the system's store (tests).
  std::string caFile;
  // Send every request through this proxy URL instead of the one the environment names,
  // loopback targets included (tests).
  std::string proxy;
  // Time limits, zero for none: connecting (name look-up, proxy tunnel and TLS handshake
  // included), then sending the request and receiving the answer's head, then each read of
  // the body. A request that runs out of time fails with a message naming the limit.
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(60);
};

// The largest header block, chunk header or trailer an answer may have; a larger one is an
// error, so a hostile server cannot make the client's memory grow.
inline constexpr std::size_t MaxHeaderBytes = 64 * 1024;

// Sends the request and reads the whole answer, whatever its status, into memory. No limit
// on the body size: for answers of a known, small size only.
Result<Response> send(Context& ctx, const Request& req, const Options& opts = {});

// Receives the final answer of stream(): its head once, before any body byte, then the body
// in pieces. An error returned by either callback stops the transfer and is returned by
// stream() unchanged.
struct BodyHandler {
  std::function<Error(const Response& head)> onHead;
  std::function<Error(std::string_view bytes)> onBody;
};

// Like send(), but hands the body to `handler` as it arrives, with bounded memory. The
// returned Response has an empty body.
Result<Response> stream(Context& ctx, const Request& req, const BodyHandler& handler,
                        const Options& opts = {});

// A certificate of the server's chain that the TLS handshake refused because this machine's
// clock lies outside its validity. The handshake's error carries it: as<CertificateTimeError>.
struct CertificateTimeError {
  bool notYetValid = false;  // otherwise it has expired
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
  std::chrono::system_clock::time_point clock;  // this machine's clock when it was refused
};

// "2027-01-06 09:30:00 UTC".
std::string utcText(std::chrono::system_clock::time_point t);

// What the program knows of this machine's clock after a certificate was refused for its dates.
struct ClockVerdict {
  bool tryAgain = false;    // the clock has been set meanwhile: the request may succeed now
  std::string explanation;  // otherwise: how the clock stands and what to do about it
};
using ClockCheck = std::function<ClockVerdict(const CertificateTimeError&)>;

// Installs the check that retryAfterClockCheck consults; an empty one removes it. Not
// synchronised: install it before any request.
void setClockCheck(ClockCheck check);

// For a request that failed with `err`: true when a certificate was refused for its dates and
// the installed check says the clock has been set since, so that the request is worth another
// try. Otherwise false, and such an error gains the check's explanation after its own message.
// Called by the callers of send() and stream(), on their own thread: the check may wait.
bool retryAfterClockCheck(Error& err);

// The proxy the environment names for `target` (HTTPS_PROXY for https, HTTP_PROXY for http,
// either spelling case, NO_PROXY exclusions), or "" for a direct connection. Loopback
// targets are never proxied.
std::string proxyFromEnvironment(const Url& target);

}  // namespace kdr::http
