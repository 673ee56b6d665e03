// Test support: a scripted HTTP/1.1 server on 127.0.0.1 for the faults a real server rarely
// shows on cue (a stall, a reset mid-body, a proxy tunnel, a TLS session cut short). Each
// connection runs the handler on its own thread with the parsed request head; the handler
// writes raw bytes. Sockets have send and receive time-outs, so no handler blocks for long
// on a client that stopped reading.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/http/http.h"

namespace kdr::http::testing {

struct ServerRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

class ServerConn {
 public:
  ServerConn(int fd, const std::atomic<bool>& stopping, int stopFd, SSL* ssl = nullptr)
      : fd_(fd), stopping_(stopping), stopFd_(stopFd), ssl_(ssl) {}
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  ServerRequest request;

  // Writes all of `data`; false once the peer is gone.
  bool write(std::string_view data) {
    while (!data.empty()) {
      if (fd_ < 0) return false;
      ssize_t n = ssl_ ? ::SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)))
                       : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // A complete answer with Content-Length.
  bool respond(int status, std::string_view body, const std::vector<std::string>& headers = {}) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status, reasonFor(status), body.size());
    for (const auto& h : headers) head += h + "\r\n";
    head += "Connection: close\r\n\r\n";
    return write(head) && write(body);
  }

  // Waits until the peer closes the connection or the server stops; what arrives is dropped.
  void waitForClose() {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents || stopping_) return;
      if (fds[0].revents) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
      }
    }
  }

  // Ends the connection with a TCP reset instead of an orderly close.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  // Closes the connection: over TLS without close_notify when `notify` is false, as an
  // attacker who cuts the stream would.
  void close(bool notify = true) {
    if (fd_ < 0) return;
    if (ssl_ && notify) ::SSL_shutdown(ssl_);
    ::close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }
  int stopFd() const { return stopFd_; }

  ~ServerConn() {
    close();
    if (ssl_) ::SSL_free(ssl_);
  }

  static std::string reasonFor(int status) {
    switch (status) {
      case 200: return "OK";
      case 206: return "Partial Content";
      case 301: return "Moved Permanently";
      case 302: return "Found";
      case 303: return "See Other";
      case 307: return "Temporary Redirect";
      case 308: return "Permanent Redirect";
      case 404: return "Not Found";
      case 416: return "Range Not Satisfiable";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  // Reads the request head (and a Content-Length body); false when the peer went away first.
  bool readRequest() {
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = receive(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, end);
    std::string rest = data.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string field = head.substr(pos, next - pos);
      size_t colon = field.find(':');
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.add(field.substr(0, colon), value);
      pos = next + 2;
    }
    size_t length = request.headers.has("Content-Length") ? std::stoul(request.headers.get("Content-Length")) : 0;
    while (rest.size() < length) {
      ssize_t n = receive(buf, sizeof buf);
      if (n <= 0) return false;
      rest.append(buf, static_cast<size_t>(n));
    }
    request.body = rest.substr(0, length);
    return true;
  }

 private:
  ssize_t receive(char* buf, size_t size) {
    return ssl_ ? ::SSL_read(ssl_, buf, static_cast<int>(size)) : ::recv(fd_, buf, size, 0);
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  int stopFd_;
  SSL* ssl_;
};

class TestServer {
 public:
  using Handler = std::function<void(ServerConn&)>;

  // Plain HTTP; with a certificate and key, HTTPS (its URLs then name "localhost").
  explicit TestServer(Handler handler, const std::string& certFile = "", const std::string& keyFile = "")
      : handler_(std::move(handler)) {
    if (!certFile.empty()) {
      ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to the socket without MSG_NOSIGNAL
      tls_.reset(::SSL_CTX_new(::TLS_server_method()));
      if (!tls_ || ::SSL_CTX_use_certificate_chain_file(tls_.get(), certFile.c_str()) != 1 ||
          ::SSL_CTX_use_PrivateKey_file(tls_.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("test server: cannot load " + certFile);
      }
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
      throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    stopping_ = true;
    char c = 1;
    (void)!::write(stopPipe_[1], &c, 1);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return tls_ ? fmt::format("https://localhost:{}{}", port_, path) : fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // Requests seen so far, in arrival order.
  std::vector<ServerRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Long enough that a client emulated on a busy machine never runs into it mid-handshake;
      // a client that is done closes its end, which ends any wait at once.
      timeval limit{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      workers_.emplace_back([this, fd] {
        SSL* ssl = nullptr;
        if (tls_) {
          ssl = ::SSL_new(tls_.get());
          ::SSL_set_fd(ssl, fd);
        }
        ServerConn conn(fd, stopping_, stopPipe_[0], ssl);
        if (ssl && ::SSL_accept(ssl) != 1) return;
        if (!conn.readRequest()) return;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(conn.request);
        }
        handler_(conn);
      });
    }
  }

  Handler handler_;
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> tls_{nullptr, &::SSL_CTX_free};
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::vector<ServerRequest> seen_;
};

}  // namespace kdr::http::testing
