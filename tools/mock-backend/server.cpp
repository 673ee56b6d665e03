/*
 * Serves HTTP/1.1 with blocking calls and can break replies on purpose, so that clients meet
 * stalls, short bodies and resets. startServer binds the listeners, then gives each an acceptLoop
 * thread, which starts a detached thread per connection. There serveSocket does any TLS handshake,
 * and serveConnection repeats read, handle, log and write until an error, a close or the reply's
 * delivery ends it. Connection threads share one Backend, so its handle must cope with concurrent
 * calls. Nothing stops these threads, so the Backend and the listeners have to last as long as the
 * process.
 */
#include "tools/mock-backend/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace kdr::mock {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Sockets need a context to be built on, but only blocking calls are made on them here, so no
// thread has to run it.
net::io_context& ioContext() {
  static net::io_context ioc;
  return ioc;
}

struct Listener {
  tcp::acceptor acceptor{ioContext()};
  bool tls = false;
  std::uint16_t port = 0;
};

// The TLS context is set before any thread starts and only read afterwards, so it needs no lock.
// It stays null when no listener uses TLS.
struct Shared {
  Backend& backend;
  std::shared_ptr<ssl::context> tls;
};

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void logRequest(const Request& req, const Reply& reply) {
  static std::mutex mu;
  std::string outcome = reply.delivery == Delivery::Stall ? "stall" : std::to_string(reply.status);
  if (reply.delivery == Delivery::StallBody) outcome += " (stall-body)";
  if (reply.delivery == Delivery::Reset) outcome += " (reset)";
  std::lock_guard lock(mu);
  std::fprintf(stderr, "mock: %s %s host=%s auth=%s -> %s\n", req.method.c_str(), req.target.c_str(),
               req.host.c_str(), req.authorization ? "yes" : "no", outcome.c_str());
  std::fflush(stderr);
}

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Content-Length gives the full body length even when writeReply will send only half, which is how
// the client can tell that the body was cut short. Statuses without a body, such as 204 and 304,
// get no length.
std::string headText(const Reply& reply, bool keepAlive) {
  auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (statusHasBody(reply.status)) head += fmt::format("Content-Length: {}\r\n", reply.bodyLength());
  head += "Server: kdr-mock-backend\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

// Writes the head and the body, or only half the body for the broken deliveries.
template <class Stream>
bool writeReply(Stream& stream, const Reply& reply, bool keepAlive) {
  error_code ec;
  net::write(stream, net::buffer(headText(reply, keepAlive)), ec);
  // A reply without a body still counts as written, so a reset or stall asked for by its delivery
  // follows the head.
  if (ec || reply.headOnly || !statusHasBody(reply.status)) return !ec;
  std::uint64_t total = reply.bodyLength();
  if (reply.delivery != Delivery::Send) total /= 2;
  if (reply.file.empty()) {
    net::write(stream, net::buffer(reply.body.data(), total), ec);
    return !ec;
  }
  int fd = ::open(reply.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A rate spreads the body out in pieces of a tenth of a second's worth, each sent when the
  // rate allows, so that a client sees its file grow the way it does over a slow line.
  std::size_t piece = 64 * 1024;
  // At 50,000 bytes a second a piece is 5,000 bytes. The lower bound matters for rates under 10,
  // where the division gives 0 and an empty read would end the loop at once.
  if (reply.rate > 0) piece = std::clamp<std::size_t>(reply.rate / 10, 1, piece);
  std::vector<char> chunk(piece);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (sent < total && !ec) {
    if (reply.rate > 0) {
      // Due times count from the start, so time spent writing doesn't add to the delay: at 50,000
      // bytes a second the first piece goes at once and the second, after 5,000 bytes, is due at
      // 100,000 microseconds.
      std::this_thread::sleep_until(started + std::chrono::microseconds(sent * 1'000'000 / reply.rate));
    }
    auto n = ::pread(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), total - sent), reply.offset + sent);
    if (n <= 0) break;  // the file shrank: the client sees a short body
    net::write(stream, net::buffer(chunk.data(), n), ec);
    sent += n;
  }
  ::close(fd);
  return !ec && sent == total;
}

// Holds the connection open, sending nothing, until the client goes away.
template <class Stream>
void waitForClose(Stream& stream) {
  char buf[4096];
  error_code ec;
  while (!ec) stream.read_some(net::buffer(buf), ec);
}

// Linger with a zero timeout makes close drop unsent data and send a TCP reset in place of an
// orderly end. It acts on the TCP socket, so over TLS no close_notify goes out either.
void resetConnection(tcp::socket& socket) {
  error_code ec;
  socket.set_option(net::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

Request toRequest(const http::request<http::string_body>& msg, bool tls, std::uint16_t port) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.host = std::string(msg[http::field::host]);
  // Set only when the header is there, so that logRequest can tell; the other header fields come
  // out empty when missing.
  if (auto it = msg.find(http::field::authorization); it != msg.end()) req.authorization = std::string(it->value());
  req.contentType = std::string(msg[http::field::content_type]);
  req.range = std::string(msg[http::field::range]);
  req.body = msg.body();
  req.tls = tls;
  req.localPort = port;
  return req;
}

template <class Stream>
void serveConnection(Stream& stream, tcp::socket& socket, Backend& backend, bool tls, std::uint16_t port) {
  // Kept across the loop because one read can take in the start of the next request. The parser is
  // new each time, as it handles a single message.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A body over 1 MiB makes the read fail, and the connection ends without a reply.
    parser.body_limit(1 << 20);
    error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();
    Request req = toRequest(msg, tls, port);
    Reply reply = backend.handle(req);
    logRequest(req, reply);
    // Stall has to leave before anything is written, while Reset and StallBody act only once the
    // head and half the body are out.
    if (reply.delivery == Delivery::Stall) return waitForClose(stream);
    bool keepAlive = msg.keep_alive() && reply.delivery == Delivery::Send;
    if (!writeReply(stream, reply, keepAlive)) return;
    if (reply.delivery == Delivery::Reset) return resetConnection(socket);
    if (reply.delivery == Delivery::StallBody) return waitForClose(stream);
    if (!keepAlive) return;
  }
}

void serveSocket(tcp::socket socket, const Shared& shared, bool tls, std::uint16_t port) {
  error_code ec;
  // Head and body go out in separate writes, and Nagle's algorithm could hold back a small one.
  socket.set_option(tcp::no_delay(true), ec);
  if (!tls) {
    serveConnection(socket, socket, shared.backend, false, port);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), *shared.tls);
  // The handshake runs on the connection's own thread, so a slow client doesn't keep acceptLoop
  // from taking others.
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) {
    std::fprintf(stderr, "mock: TLS handshake failed: %s\n", ec.message().c_str());
    return;
  }
  serveConnection(stream, stream.next_layer(), shared.backend, true, port);
  // After resetConnection the socket is already closed, and the TLS goodbye is skipped.
  if (stream.next_layer().is_open()) {
    ::SSL_shutdown(stream.native_handle());  // send close_notify, don't wait for the peer's
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
}

void acceptLoop(Listener& listener, const Shared& shared) {
  for (;;) {
    tcp::socket socket(ioContext());
    error_code ec;
    listener.acceptor.accept(socket, ec);
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // e.g. out of descriptors
      continue;
    }
    std::thread(serveSocket, std::move(socket), std::cref(shared), listener.tls, listener.port).detach();
  }
}

Result<std::shared_ptr<ssl::context>> loadTls(const ServerConfig& config) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  error_code ec;
  ctx->use_certificate_chain_file(config.certFile, ec);
  if (ec) return fail(errorf("loading certificate {}: {}", config.certFile, ec.message()));
  ctx->use_private_key_file(config.keyFile, ssl::context::pem, ec);
  if (ec) return fail(errorf("loading key {}: {}", config.keyFile, ec.message()));
  return ctx;
}

}  // namespace

// Every listener is bound before the first thread starts, so an error in any of them returns with
// no connection being served.
Result<std::vector<std::string>> startServer(Backend& backend, const ServerConfig& config) {
  // Lives as long as the serving threads, that is, the process.
  auto* shared = new Shared{backend, nullptr};
  std::vector<Listener*> listeners;
  std::vector<std::string> lines;
  for (const ListenSpec& spec : config.listeners) {
    // The first TLS listener loads the certificate and key, and later ones reuse the context.
    // Without a TLS listener the two files are never read.
    if (spec.tls && !shared->tls) {
      if (config.certFile.empty() || config.keyFile.empty()) {
        return fail(Error::New("a TLS listener needs --cert and --key"));
      }
      auto tls = loadTls(config);
      if (!tls) return fail(tls.error());
      shared->tls = *tls;
    }
    error_code ec;
    auto address = net::ip::make_address(spec.address, ec);
    if (ec) return fail(errorf("listen address {}: {}", spec.address, ec.message()));
    auto* l = new Listener;
    l->tls = spec.tls;
    tcp::endpoint ep(address, spec.port);
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(errorf("listening on {}: {}", endpointText(ep), ec.message()));
    // The socket is asked for its endpoint because a requested port 0 has by now become a real
    // port, which callers need to connect.
    tcp::endpoint bound = l->acceptor.local_endpoint(ec);
    l->port = bound.port();
    lines.push_back(fmt::format("listening on {}{}", endpointText(bound), spec.tls ? " (https)" : ""));
    listeners.push_back(l);
  }
  for (Listener* l : listeners) std::thread(acceptLoop, std::ref(*l), std::cref(*shared)).detach();
  return lines;
}

}  // namespace kdr::mock
