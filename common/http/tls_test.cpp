/*
 * Runs the HTTP client against real TLS servers on this machine to check which certificates it
 * accepts and what its errors say. The fixture's nginx serves one small file under a throwaway CA;
 * a case passes that CA through Options::caFile or SSL_CERT_FILE to be trusted. Separate cases
 * start a server with out-of-date certificates, call the clock check without any network, and send
 * a request through a small CONNECT proxy.
 */
#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/http.h"
#include "tests/support/dated_certificate.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"

namespace kdr::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One nginx with a certificate from a throwaway CA for "localhost", shared by the cases.
class Tls : public ::testing::Test {
 protected:
  // Runs once before the first case. The order matters: the certificates and the served file must
  // exist under dir_, and the port be chosen, before nginx starts with a configuration naming
  // them.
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
  // The server goes first because its configuration, certificates and web root live in the
  // directory deleted after it.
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

// A certificate refused because this machine's clock lies outside its dates says so: the
// dates and the clock's reading, in the message and in the error for the run to act on.
TEST_F(Tls, RefusalForTheDatesNamesThemAndTheClock) {
  using namespace std::chrono;
  // Certificate dates hold whole seconds; without the rounding, the exact comparisons with c.from
  // and c.until below would fail.
  const auto now = floor<seconds>(system_clock::now());
  struct Case {
    std::string name;
    system_clock::time_point from, until;
    bool notYetValid;
    std::string refusal;
  };
  const Case cases[] = {
      {"valid from tomorrow", now + 24h, now + 24h * 90, true, "certificate is not yet valid"},
      {"expired yesterday", now - 24h * 90, now - 24h, false, "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the same two files for each case, so it has to come before the server that is given
    // them.
    testing::writeDatedCertificate(certs_.caFile, *dir_ / "ca.key", *dir_ / "dated.pem", *dir_ / "dated.key", c.from,
                                   c.until);
    testing::TestServer server([](testing::ServerConn& conn) { conn.respond(200, "never"); }, *dir_ / "dated.pem",
                               *dir_ / "dated.key");
    Options opts;
    opts.caFile = certs_.caFile;
    Context ctx;
    // The clock reading is taken inside send(), so its exact value is unknown; two readings around
    // the call bound it.
    const auto before = system_clock::now();
    auto r = send(ctx, {.url = server.url("/x")}, opts);
    const auto after = system_clock::now();
    ASSERT_FALSE(r);
    // The typed cause must survive the layers of text that send() puts around the handshake error.
    const auto* refused = as<CertificateTimeError>(r.error());
    ASSERT_NE(refused, nullptr) << r.error().message();
    EXPECT_EQ(refused->notYetValid, c.notYetValid);
    EXPECT_EQ(refused->notBefore, c.from);
    EXPECT_EQ(refused->notAfter, c.until);
    EXPECT_TRUE(refused->clock >= before && refused->clock <= after);
    // The port is whatever follows the last colon of the server's base URL.
    std::string port = server.url("").substr(server.url("").rfind(':') + 1);
    EXPECT_THAT(r.error().message(),
                HasSubstr(fmt::format("TLS handshake with localhost:{}: certificate verify failed: {} (valid from {} "
                                      "until {}; this machine's clock reads {})",
                                      port, c.refusal, utcText(c.from), utcText(c.until), utcText(refused->clock))));
  }
  // Refused for anything else, a certificate's dates are not the story.
  Options opts;
  opts.caFile = certs_.caFile;
  Context ctx;
  // This certificate is refused for its name, so neither the typed cause nor the dates in the
  // message may appear.
  auto wrongName = send(ctx, {.url = url("127.0.0.1")}, opts);
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(as<CertificateTimeError>(wrongName.error()), nullptr);
  EXPECT_THAT(wrongName.error().message(), Not(HasSubstr("valid from")));
}

// What a request that failed learns from the clock check the program installed.
TEST(ClockCheck, DecidesOnARefusalForTheDatesAlone) {
  const Error refused = Error::Typed(CertificateTimeError{.notYetValid = true}, "GET \"https://a.example/\": TLS");
  const Error other = Error::New("GET \"https://a.example/\": connection refused");
  struct Case {
    std::string name;
    Error err;
    std::optional<ClockVerdict> verdict;  // none: no check installed
    bool again;
    std::string message;
    int asked;
  };
  // Covers each way out of retryAfterClockCheck. The last column counts calls of the check: a
  // failure that is not about dates must not reach it, even though its verdict here would allow
  // another try.
  const Case cases[] = {
      {"no check installed", refused, std::nullopt, false, refused.message(), 0},
      {"the clock is set now", refused, ClockVerdict{.tryAgain = true}, true, refused.message(), 1},
      {"the clock explained", refused, ClockVerdict{.explanation = "set the clock"}, false,
       refused.message() + "; set the clock", 1},
      {"another failure", other, ClockVerdict{.tryAgain = true}, false, other.message(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    if (c.verdict) {
      // The check captures locals of this loop by reference and is stored in a process-wide
      // variable, hence the reset at the end of each round.
      setClockCheck([&](const CertificateTimeError& e) {
        ++asked;
        EXPECT_TRUE(e.notYetValid);
        return *c.verdict;
      });
    }
    // Works on a copy, since the call may replace the error with one that has the explanation
    // appended.
    Error err = c.err;
    EXPECT_EQ(retryAfterClockCheck(err), c.again);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(asked, c.asked);
    // Exactly one side may be true: either the error carries the certificate cause or it is the
    // unrelated one. This also covers the error rebuilt with an explanation.
    EXPECT_NE(as<CertificateTimeError>(err) != nullptr, c.err.same(other));  // the cause stays reachable
    setClockCheck({});
  }
}

// The system store is what OpenSSL's environment variables name.
TEST_F(Tls, HonoursSslCertFile) {
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied into a string because the pointer from getenv may not outlive the setenv that follows.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
  Context ctx;
  // No caFile is given, so trust comes from the variable. Its value is part of the context cache's
  // key, so a system store loaded earlier under another value is not reused.
  auto r = send(ctx, {.url = url("localhost")});
  // Restored before the assertions, because a failing ASSERT leaves the function at once and would
  // leak the setting into later cases.
  if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// A CONNECT proxy that only ever dials 127.0.0.1, whatever host it is asked for.
void tunnel(testing::ServerConn& c) {
  if (c.request.method != "CONNECT") return;
  // The last colon separates the port, which also holds for a bracketed IPv6 target.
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
  // From here on the connection carries raw bytes in both directions; the proxy does not interpret
  // the TLS inside.
  c.write("HTTP/1.1 200 Connection established\r\n\r\n");
  char buf[16384];
  for (;;) {
    // The poll has no time limit, so the third descriptor is what lets the server's shutdown end
    // an idle tunnel.
    pollfd fds[3] = {{c.fd(), POLLIN, 0}, {up, POLLIN, 0}, {c.stopFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) <= 0 || fds[2].revents) break;
    // When both sides are ready the client is served first; the other side's data stays readable
    // and the next poll reports it again.
    int from = fds[0].revents ? c.fd() : up;
    int to = from == up ? c.fd() : up;
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    // End of stream or an error on either side, or a short write, ends the whole tunnel.
    if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::close(up);
}

TEST_F(Tls, TunnelsThroughAConnectProxy) {
  testing::TestServer proxy(tunnel);
  Context ctx;
  Options opts;
  opts.caFile = certs_.caFile;
  // Set explicitly because the proxy variables of the environment are never applied to a loopback
  // target such as localhost.
  opts.proxy = proxy.url("");
  auto r = send(ctx, {.url = url("localhost")}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello over tls");
  auto seen = proxy.requests();
  // The GET travels encrypted inside the tunnel, so the CONNECT is the only request the proxy can
  // see.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, fmt::format("localhost:{}", port_));
  // Written out instead of using the UserAgent constant, so a new KDR_VERSION needs a matching
  // edit here.
  EXPECT_EQ(seen[0].headers.get("User-Agent"), "kdr-install/0.12.0");
}

}  // namespace
}  // namespace kdr::http
