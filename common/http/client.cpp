// One request at a time on a private io_context run by the calling thread. A cancelled
// Context posts a close of the connection into that io_context, which ends whatever
// operation is waiting; a watchdog timer does the same when the current deadline passes.
#include <openssl/evp.h>
#include <strings.h>

#include <array>
#include <limits>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "common/base/text.h"
#include "common/http/http.h"
#include "common/http/tls.h"

namespace kdr::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Large enough that a plain-HTTP transfer needs few system calls; TLS reads return one
// record (16 KiB) at most anyway.
constexpr size_t kReadSize = 256 * 1024;
// The read buffer holds a header block, a chunk header or a trailer until it is complete,
// plus what arrived with it; the parser's header limit alone does not bound the last two.
constexpr size_t kBufferLimit = MaxHeaderBytes + 64 * 1024;

using Clock = std::chrono::steady_clock;

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// Holds one connection in either of its two forms. The socket starts in `plain`; startTls moves it
// into `tls`, and from then on `plain` no longer owns it, so code must ask `tls` first.
struct Connection {
  explicit Connection(asio::io_context& ioc) : plain(ioc) {}
  tcp::socket plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;

  // Closing makes a pending operation complete with an error, which lets await() return. Errors of
  // the close itself are dropped, since the socket may not be open yet.
  void close() {
    error_code ignored;
    (tls ? tls->next_layer() : plain).close(ignored);
  }
};

std::string base64(std::string_view in) {
  // Four characters for each three bytes begun: 4 bytes need 8 characters. EVP_EncodeBlock also
  // writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Accepts only visible ASCII other than the listed separators, so a name cannot contain the colon,
// space or line break that would change how a header line is read.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
                                      std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Error checkHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.fields) {
    if (!isToken(name)) return Error::New(fmt::format("invalid header field name {}", quote(name)));
    // The length 3 makes the NUL part of the set. exchange() joins headers into the request as
    // plain text, so a CR or LF in a value would begin a line of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::New(fmt::format("invalid header field value for {}", quote(name)));
    }
  }
  return {};
}

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary answers.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one send() or stream() call, across its redirects.
class Call {
 public:
  // Both arguments are kept as references and must outlive the call.
  Call(Context& ctx, const Options& opts) : ctx_(ctx), opts_(opts) {}

  Result<Response> run(const Request& original, const BodyHandler& handler);

 private:
  // Connects, sends `req` to `url` and reads the answer's head into parser_.
  Error exchange(const Request& req, const Url& url);
  Error connectTo(const std::string& host, std::uint16_t port);
  Error startTls(const Url& url);
  Error readBody(const BodyHandler& handler);
  Response head() const;

  // Error of the current request: `GET "url": what`.
  Error fault(std::string_view what) const {
    return Error::New(fmt::format("{} {}: {}", method_, quote(url_), what));
  }
  // Wraps the cause instead of copying its text, so callers can still recognise its kind.
  Error fault(const Error& cause) const {
    return errorf("{} {}: {}", method_, quote(url_), cause);
  }
  Error canceled() const { return fault(ErrCanceled); }
  Error transportFault(std::string_view action, const error_code& ec) const {
    // Cancellation and timeout both end an operation by closing the socket, and `ec` then only
    // tells of that close. They are therefore asked about before the error code is looked at.
    if (ctx_.cancelled()) return canceled();
    if (timedOut_) return fault(fmt::format("{}: timed out after {}", action, durationText(limit_)));
    if (ec == bhttp::error::buffer_overflow || ec == bhttp::error::header_limit) {
      return fault(fmt::format("{}: header block, chunk header or trailer larger than {} KiB", action,
                               MaxHeaderBytes / 1024));
    }
    if (ec == asio::ssl::error::stream_truncated) {
      return fault(fmt::format("{}: connection closed without a TLS close_notify", action));
    }
    return fault(fmt::format("{}: {}", action, ec.message()));
  }

  // The operations from here on must complete within `limit` (zero: no limit).
  void setDeadline(std::chrono::nanoseconds limit);
  void watch();

  // Runs the io_context until the operation that `start` begins has completed.
  template <class Start>
  error_code await(Start&& start, size_t* bytes = nullptr);
  template <class F>
  auto withStream(F&& f) {
    // The two streams have different types, so `f` must be generic and return the same type for
    // both.
    if (conn_->tls) return f(*conn_->tls);
    return f(conn_->plain);
  }

  Context& ctx_;
  const Options& opts_;
  // Declared before the resolver, the connection and the timer, which use it, so that it is
  // destroyed after them.
  asio::io_context ioc_{1};
  tcp::resolver resolver_{ioc_};
  // Loaded at the first https hop and kept for later hops of the same call.
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::unique_ptr<Connection> conn_;
  asio::steady_timer watchdog_{ioc_};
  // True while a wait on the watchdog is pending; setDeadline relies on it to avoid starting a
  // second one.
  bool watching_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::nanoseconds limit_{};
  // Set before the watchdog closes the connection, so that transportFault can name the timeout.
  bool timedOut_ = false;
  std::optional<CertificateTimeError> refusedForTime_;  // by the current handshake
  // Bytes read past a header block stay here, and readBody delivers them before it reads more from
  // the stream.
  boost::beast::flat_buffer buffer_{kBufferLimit};
  std::optional<ResponseParser> parser_;
  std::string method_;
  std::string url_;
};

template <class Start>
error_code Call::await(Start&& start, size_t* bytes) {
  // This is what the caller sees if the io_context runs out of work before the operation reports
  // back.
  error_code result = asio::error::operation_aborted;
  bool done = false;
  start([&](error_code ec, auto&&... rest) {
    result = ec;
    [[maybe_unused]] auto note = [&](const auto& value) {
      // Picks out a byte count among the handler's arguments; the endpoint that a connect over
      // several addresses reports is no integer and is passed over.
      if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(value)>>) {
        if (bytes) *bytes = value;
      }
    };
    (note(rest), ...);
    done = true;
  });
  // An io_context that ran out of work stays stopped, and run_one() would return at once without
  // this. The loop also runs the watchdog and a posted cancellation while the operation waits.
  ioc_.restart();
  while (!done && ioc_.run_one()) {
  }
  return result;
}

// Replaces the previous deadline rather than adding to it. If the timer is due in 10 s and the new
// deadline is 30 s away, the timer fires at 10 s, sees time left and waits again until 30 s.
void Call::setDeadline(std::chrono::nanoseconds limit) {
  limit_ = limit;
  deadline_ = limit > std::chrono::nanoseconds::zero() ? Clock::now() + limit : Clock::time_point::max();
  // A later deadline needs no new timer: the running one looks again when it fires.
  if (deadline_ != Clock::time_point::max() && (!watching_ || deadline_ < watchdog_.expiry())) watch();
}

void Call::watch() {
  watching_ = true;
  // Setting a new expiry aborts the pending wait. Its handler then returns without clearing
  // watching_, which by now speaks for the new wait.
  watchdog_.expires_at(deadline_);
  watchdog_.async_wait([this](error_code ec) {
    if (ec) return;  // replaced by an earlier deadline
    watching_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return watch();
    // The waiting operation may be a name lookup or work on the socket, so both are ended.
    timedOut_ = true;
    if (conn_) conn_->close();
    resolver_.cancel();
  });
}

// Opens a fresh connection and drops the previous one. A literal IP address is connected to
// directly; anything else goes through the resolver.
Error Call::connectTo(const std::string& host, std::uint16_t port) {
  conn_ = std::make_unique<Connection>(ioc_);
  // An IPv6 address needs brackets to set it apart from the port: "::1" and 443 give "[::1]:443".
  std::string where = fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) {
    tcp::endpoint endpoint(address, port);
    ec = await([&](auto handler) { conn_->plain.async_connect(endpoint, handler); });
  } else {
    tcp::resolver::results_type endpoints;
    bool done = false;
    // Waits with its own loop because await() keeps only an error code and a count, while the
    // endpoints are needed here.
    resolver_.async_resolve(host, std::to_string(port), [&](error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    ioc_.restart();
    while (!done && ioc_.run_one()) {
    }
    if (ec || !done) return transportFault(fmt::format("looking up {}", host), ec);
    ec = await([&](auto handler) { asio::async_connect(conn_->plain, endpoints, handler); });
  }
  if (ec) return transportFault(fmt::format("connecting to {}", where), ec);
  // The result is not looked at: without the option small writes may be delayed, but the
  // connection works.
  conn_->plain.set_option(tcp::no_delay(true), ec);
  return {};
}

Error Call::startTls(const Url& url) {
  if (!tlsContext_) {
    auto ctx = clientTlsContext(opts_.caFile);
    if (!ctx) return fault(ctx.error());
    tlsContext_ = *ctx;
  }
  // The connected socket, or the tunnel through the proxy, moves into the TLS stream. withStream
  // uses TLS from here on.
  conn_->tls.emplace(std::move(conn_->plain), *tlsContext_);
  if (Error err = prepareTlsConnection(conn_->tls->native_handle(), url.host)) return fault(err);
  // Verification itself stays OpenSSL's; the callback only notes a certificate refused for its
  // dates, which the error then names with the clock.
  refusedForTime_.reset();
  error_code ignored;
  conn_->tls->set_verify_callback(
      [this](bool preverified, asio::ssl::verify_context& v) {
        // Keeps the first refusal only, and passes OpenSSL's verdict on unchanged, so noting a
        // reason never lets a certificate through.
        if (!preverified && !refusedForTime_) refusedForTime_ = refusedForTime(v.native_handle());
        return preverified;
      },
      ignored);
  error_code ec = await([&](auto handler) { conn_->tls->async_handshake(asio::ssl::stream_base::client, handler); });
  if (ec) {
    // After a cancellation or timeout the handshake fails just because the socket was closed, so
    // OpenSSL's reason would mislead.
    if (ctx_.cancelled() || timedOut_) return transportFault(fmt::format("TLS handshake with {}", url.hostPort()), ec);
    std::string what = fmt::format("TLS handshake with {}: {}", url.hostPort(),
                                   handshakeFailure(conn_->tls->native_handle(), ec.message(), refusedForTime_));
    // A typed error lets a caller recognise a certificate refused for its dates without reading
    // the message.
    if (refusedForTime_) {
      return Error::Typed(*refusedForTime_, fmt::format("{} {}: {}", method_, quote(url_), what));
    }
    return fault(what);
  }
  return {};
}

// Performs one hop: proxy choice, connection, optional tunnel, TLS, request and response head. On
// success parser_ holds the head and buffer_ may hold the start of the body.
Error Call::exchange(const Request& req, const Url& url) {
  method_ = req.method;
  url_ = url.text();
  if (ctx_.cancelled()) return canceled();
  if (Error err = checkHeaders(req.headers)) return fault(err);

  // A proxy given in the options takes precedence over the environment.
  std::string proxyText = opts_.proxy.empty() ? proxyFromEnvironment(url) : opts_.proxy;
  std::optional<Url> proxy;
  if (!proxyText.empty()) {
    auto parsed = parseUrl(proxyText);
    if (!parsed) return fault(errorf("invalid proxy URL {}: {}", quote(redactUrl(proxyText)), parsed.error()));
    if (parsed->scheme != "http") {
      return fault(fmt::format("unsupported proxy scheme {}", quote(parsed->scheme)));
    }
    proxy = *parsed;
  }
  std::string proxyAuth;
  if (proxy && !proxy->userinfo.empty()) {
    // The user information is decoded first: "me:a%40b" is sent as the Base64 form of "me:a@b".
    // The text is either empty or ends its own line, so it can be inserted anywhere among the
    // headers.
    proxyAuth = "Proxy-Authorization: Basic " + base64(percentDecode(proxy->userinfo)) + "\r\n";
  }

  // An earlier hop may have left part of a redirect's body here, which must not be taken for the
  // new answer.
  buffer_.clear();
  // This one limit covers the name lookup, the connect, the proxy's answer and the TLS handshake
  // together.
  setDeadline(opts_.connectTimeout);
  if (Error err = proxy ? connectTo(proxy->host, proxy->port) : connectTo(url.host, url.port)) return err;
  if (proxy && url.scheme == "https") {
    std::string connect = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\nUser-Agent: {2}\r\n{3}\r\n",
                                      url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host,
                                      url.port, UserAgent, proxyAuth);
    error_code ec = await([&](auto handler) { asio::async_write(conn_->plain, asio::buffer(connect), handler); });
    if (ec) return transportFault("writing to proxy", ec);
    bhttp::response_parser<bhttp::empty_body> answer;
    answer.skip(true);  // a CONNECT answer has no body: the tunnel follows
    ec = await([&](auto handler) { bhttp::async_read_header(conn_->plain, buffer_, answer, handler); });
    if (ec) return transportFault("reading proxy answer", ec);
    if (answer.get().result_int() != 200) {
      return fault(fmt::format("proxy refused the tunnel: {} {}", answer.get().result_int(),
                               std::string(answer.get().reason())));
    }
    buffer_.clear();
  }
  if (url.scheme == "https") {
    if (Error err = startTls(url)) return err;
  }

  // A proxy that gets a plain http request needs the full URL to know where to send it; a server
  // reached directly or through a tunnel gets only the target.
  std::string wire = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method,
                                 proxy && url.scheme == "http" ? url.text() : url.target(), url.hostPort());
  if (!req.headers.has("User-Agent")) wire += fmt::format("User-Agent: {}\r\n", UserAgent);
  // An Authorization header set by the caller wins over user information in the URL.
  if (!url.userinfo.empty() && !req.headers.has("Authorization")) {
    wire += "Authorization: Basic " + base64(percentDecode(url.userinfo)) + "\r\n";
  }
  for (const auto& [name, value] : req.headers.fields) {
    // Host has already been written from the URL, and a request must not carry it twice.
    if (name.size() == 4 && ::strncasecmp(name.c_str(), "host", 4) == 0) continue;
    wire += name + ": " + value + "\r\n";
  }
  // For https the proxy received its credentials with CONNECT; sent here they would go through the
  // tunnel to the server.
  if (proxy && url.scheme == "http") wire += proxyAuth;
  // An empty POST still states a length of 0, while a GET without a body sends no such header.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    wire += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  wire += "\r\n";
  wire += req.body;
  // Starts a new limit that covers writing the request and waiting for the final head,
  // informational answers included.
  setDeadline(opts_.headerTimeout);
  error_code ec = withStream([&](auto& stream) {
    return await([&](auto handler) { asio::async_write(stream, asio::buffer(wire), handler); });
  });
  if (ec) return transportFault("writing request", ec);

  // Informational answers (100 Continue and the like) precede the real one.
  do {
    // A parser reads a single message, so each informational answer needs a new one, while buffer_
    // keeps bytes already received. Status 101 ends the loop although it is in the 100 range.
    parser_.emplace();
    // No limit on bodies. (Boost 1.74 mis-compares a disabled limit, so use the largest one.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(static_cast<std::uint32_t>(MaxHeaderBytes));
    // An answer to HEAD may state a Content-Length but carries no body; without this the code
    // would wait for one.
    if (req.method == "HEAD") parser_->skip(true);
    ec = withStream([&](auto& stream) {
      return await([&](auto handler) { bhttp::async_read_header(stream, buffer_, *parser_, handler); });
    });
    if (ec) return transportFault("reading response", ec);
  } while (parser_->get().result_int() / 100 == 1 && parser_->get().result_int() != 101);
  return {};
}

Response Call::head() const {
  Response r;
  const auto& msg = parser_->get();
  r.status = static_cast<int>(msg.result_int());
  r.reason = std::string(msg.reason());
  for (const auto& field : msg) r.headers.add(std::string(field.name_string()), std::string(field.value()));
  // url_ is the URL of the latest hop, so after redirects it is the one that answered.
  r.finalUrl = url_;
  return r;
}

Error Call::readBody(const BodyHandler& handler) {
  ResponseParser& parser = *parser_;
  if (parser.is_done()) return {};
  // One buffer per thread is reused across calls. The view given to onBody is valid only until the
  // handler returns or starts another request on the same thread.
  static thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch = std::make_unique<char[]>(kReadSize);
  char* data = scratch.get();
  auto deliver = [&](const char* p, size_t n) -> Error {
    if (n == 0 || !handler.onBody) return {};
    return handler.onBody(std::string_view(p, n));
  };

  // With a known length the body is read straight into our buffer: no parser copy.
  if (!parser.chunked() && parser.content_length()) {
    std::uint64_t remaining = *parser.content_length();
    // Part of the body often arrives with the head: of 1000 bytes with 300 already buffered, 300
    // are delivered here and 700 are read below.
    size_t take = static_cast<size_t>(std::min<std::uint64_t>(buffer_.size(), remaining));
    if (Error err = deliver(static_cast<const char*>(buffer_.data().data()), take)) return err;
    buffer_.consume(take);
    remaining -= take;
    while (remaining > 0) {
      size_t n = 0;
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(kReadSize, remaining));
      // The limit starts again with each read, so it bounds the silence between pieces and not the
      // whole transfer.
      setDeadline(opts_.readTimeout);
      error_code ec = withStream([&](auto& stream) {
        return await([&](auto h) { stream.async_read_some(asio::buffer(data, want), h); }, &n);
      });
      // Bytes are delivered before the error is examined, because a read may report both.
      if (Error err = deliver(data, n)) return err;
      remaining -= n;
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        // A connection that closes after the last byte has done its job; one that closes earlier
        // has cut the body short.
        if (remaining > 0) return transportFault("reading body", error_code(asio::error::eof));
      } else if (ec) {
        return transportFault("reading body", ec);
      }
    }
    return {};
  }

  while (!parser.is_done()) {
    // Chunked bodies and bodies that end with the connection go through the parser, which needs
    // the whole buffer offered again before each read.
    parser.get().body().data = data;
    parser.get().body().size = kReadSize;
    parser.get().body().more = true;
    setDeadline(opts_.readTimeout);
    error_code ec = withStream([&](auto& stream) {
      return await([&](auto h) { bhttp::async_read_some(stream, buffer_, parser, h); });
    });
    // The parser leaves the unused room in `size`: 261144 left of 262144 means 1000 bytes to
    // deliver.
    if (Error err = deliver(data, kReadSize - parser.get().body().size)) return err;
    // Only says that the buffer is full, so the next round offers it again.
    if (ec == bhttp::error::need_buffer) continue;
    // Over TLS a body that ends with the connection counts only when the server closed the
    // session properly: a bare close is how an attacker would cut the file short.
    if (ec) return transportFault("reading body", ec);
  }
  return {};
}

Result<Response> Call::run(const Request& original, const BodyHandler& handler) {
  auto start = parseUrl(original.url);
  if (!start) return fail(start.error());
  CancelGuard guard(ctx_, [this] {
    // The callback may run on another thread, and conn_ and resolver_ have no lock. Posting leaves
    // them to the thread that runs the io_context.
    asio::post(ioc_, [this] {
      if (conn_) conn_->close();
      resolver_.cancel();
    });
  });

  Request req = original;
  Url url = *start;
  // Taken from the first URL and kept, since the caller's credentials belong to it and not to a
  // later hop.
  const std::string origin = start->origin();
  for (int redirects = 0;; ++redirects) {
    Error err = exchange(req, url);
    if (err) return fail(err);
    Response response = head();
    std::string location = response.headers.get("Location");
    // A redirect status without a Location cannot be followed and is returned as the final answer.
    if (isRedirect(response.status) && !location.empty()) {
      // With a maximum of 3, three redirects are followed and the fourth fails; with 0 the first
      // one fails.
      if (redirects >= opts_.maxRedirects) return fail(fault(fmt::format("stopped after {} redirects", redirects)));
      auto next = resolveReference(url, location);
      if (!next) {
        return fail(fault(errorf("bad redirect location {}: {}", quote(redactUrl(location)), next.error())));
      }
      if (url.scheme == "https" && next->scheme == "http" && !isLoopbackHost(next->host)) {
        return fail(fault(fmt::format("refusing redirect to {}: the answer would travel in clear, so it must use "
                                      "https (plain http is accepted only for a loopback host)",
                                      quote(next->text()))));
      }
      // The redirect's body is left unread, so this connection cannot serve another request.
      conn_.reset();
      int s = response.status;
      // A POST answered with 301 or 302 goes on as GET, as does any method but GET and HEAD after
      // 303. 307 and 308 repeat the method and body.
      if (((s == 301 || s == 302) && req.method == "POST") ||
          (s == 303 && req.method != "GET" && req.method != "HEAD")) {
        req.method = "GET";
        req.body.clear();
        req.headers.remove("Content-Type");
      }
      // Credentials stay with the origin they were given for, however the chain goes on.
      req.headers.fields = original.headers.fields;
      // The headers were just restored from the original request, so a request that has become a
      // GET must lose Content-Type again at each hop.
      if (req.method != original.method) req.headers.remove("Content-Type");
      // Compared with the first origin, not the previous hop: on a way from A to B and back to A,
      // B gets no credentials and A gets them again.
      if (next->origin() != origin) {
        req.headers.remove("Authorization");
        req.headers.remove("Cookie");
      }
      url = *next;
      continue;
    }
    // Called once, for the final answer and before any of its body; an error from it ends the call
    // with the body unread.
    if (handler.onHead) {
      if (Error e = handler.onHead(response)) return fail(e);
    }
    if (Error e = readBody(handler)) return fail(e);
    return response;
  }
}

}  // namespace

// Runs the request with a handler that gathers the body in memory. On failure the part received so
// far is dropped and only the error is returned.
Result<Response> send(Context& ctx, const Request& req, const Options& opts) {
  std::string body;
  BodyHandler collect;
  collect.onBody = [&](std::string_view bytes) {
    body.append(bytes);
    return Error();
  };
  Call call(ctx, opts);
  auto response = call.run(req, collect);
  if (response) response->body = std::move(body);
  return response;
}

// The body goes to the handler piece by piece, so the returned response has its head filled in but
// not its body.
Result<Response> stream(Context& ctx, const Request& req, const BodyHandler& handler, const Options& opts) {
  Call call(ctx, opts);
  return call.run(req, handler);
}

}  // namespace kdr::http
