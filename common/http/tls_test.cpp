#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/http.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"

namespace kdr::http {
namespace {

using ::testing::HasSubstr;

// One nginx with a certificate from a throwaway CA for "localhost", shared by the cases.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    certs_ = testing::makeCertificates(dir_->path());
    port_ = testing::freePort();
    std::filesystem::create_directories(*dir_ / "www");
    testing::writeFile(*dir_ / "www/hello.txt", "hello over tls");
    nginx_ = new testing::Nginx(*dir_ / "nginx", fmt::format(R"(
  server {{
    listen 127.0.0.1:{} ssl;
    ssl_certificate {};
    ssl_certificate_key {};
    root {};
  }})", port_, certs_.certFile, certs_.keyFile, *dir_ / "www"), {port_});
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
  }
  static std::string url(std::string_view host) { return fmt::format("https://{}:{}/hello.txt", host, port_); }

  static inline testing::TempDir* dir_;
  static inline testing::Certificates certs_;
  static inline std::uint16_t port_;
  static inline testing::Nginx* nginx_;
};

TEST_F(Tls, VerifiesIssuerAndName) {
  struct Case {
    std::string name, host;
    bool trustTestCa;
    std::string refusal;  // empty: the request succeeds
  };
  const Case cases[] = {
      {"trusted CA and matching name", "localhost", true, ""},
      {"name not in the certificate", "127.0.0.1", true, "certificate verify failed: "},
      {"issuer not trusted", "localhost", false, "certificate verify failed: "},
  };
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    if (c.trustTestCa) opts.caFile = certs_.caFile;
    auto r = send(ctx, {.url = url(c.host)}, opts);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "hello over tls");
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("TLS handshake with " + c.host));
      EXPECT_THAT(r.error().message(), HasSubstr(c.refusal));
    }
  }
}

// The system store is what OpenSSL's environment variables name.
TEST_F(Tls, HonoursSslCertFile) {
  const char* old = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
  Context ctx;
  auto r = send(ctx, {.url = url("localhost")});
  if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// A CONNECT proxy that only ever dials 127.0.0.1, whatever host it is asked for.
void tunnel(testing::ServerConn& c) {
  if (c.request.method != "CONNECT") return;
  auto colon = c.request.target.rfind(':');
  int port = std::stoi(c.request.target.substr(colon + 1));
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(up);
    c.respond(502, "");
    return;
  }
  c.write("HTTP/1.1 200 Connection established\r\n\r\n");
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {{c.fd(), POLLIN, 0}, {up, POLLIN, 0}, {c.stopFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) <= 0 || fds[2].revents) break;
    int from = fds[0].revents ? c.fd() : up;
    int to = from == up ? c.fd() : up;
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::close(up);
}

TEST_F(Tls, TunnelsThroughAConnectProxy) {
  testing::TestServer proxy(tunnel);
  Context ctx;
  Options opts;
  opts.caFile = certs_.caFile;
  opts.proxy = proxy.url("");
  auto r = send(ctx, {.url = url("localhost")}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello over tls");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, fmt::format("localhost:{}", port_));
  EXPECT_EQ(seen[0].headers.get("User-Agent"), "kdr-install/0.12.0");
}

}  // namespace
}  // namespace kdr::http
