#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/http.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"

namespace kdr::http {
namespace {

using testing::ServerConn;
using testing::TestServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(Send, ReadsStatusHeadersAndBodyWhateverTheStatus) {
  TestServer server([](ServerConn& c) {
    if (c.request.target == "/fail") {
      c.respond(503, R"({"error":"credential_expired"})", {"Content-Type: application/json"});
    } else {
      c.respond(200, "hello", {"X-Thing: 1"});
    }
  });
  Context ctx;
  auto ok = send(ctx, {.url = server.url("/ok?x=1")});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->headers.get("x-thing"), "1");
  EXPECT_EQ(ok->finalUrl, server.url("/ok?x=1"));

  auto failed = send(ctx, {.url = server.url("/fail")});
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, R"({"error":"credential_expired"})");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/ok?x=1");
  EXPECT_EQ(seen[0].headers.get("User-Agent"), "kdr-install/0.12.0");
  EXPECT_EQ(seen[0].headers.get("Host"), fmt::format("127.0.0.1:{}", server.port()));
}

TEST(Send, PostsBodyWithItsLength) {
  TestServer server([](ServerConn& c) { c.respond(200, "{}"); });
  Context ctx;
  Request req{.method = "POST", .url = server.url("/machine/v1/enrol-intent"), .body = R"({"api_version":1})"};
  req.headers.add("Content-Type", "application/json");
  ASSERT_TRUE(send(ctx, req));
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"api_version":1})");
  EXPECT_EQ(seen.headers.get("Content-Length"), "17");
  EXPECT_EQ(seen.headers.get("Content-Type"), "application/json");
}

// The three ways a body may end: a length, chunks, or the server closing.
TEST(Send, ReadsEveryBodyFraming) {
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  TestServer server([&](ServerConn& c) {
    if (c.request.target == "/length") {
      c.respond(200, big);
    } else if (c.request.target == "/chunked") {
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (size_t off = 0; off < big.size(); off += 100000) {
        std::string piece = big.substr(off, 100000);
        c.write(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
      }
      c.write("0\r\n\r\n");
    } else {
      c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      c.write(big);
    }
  });
  Context ctx;
  for (std::string path : {"/length", "/chunked", "/until-close"}) {
    auto r = send(ctx, {.url = server.url(path)});
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(r->body.size(), big.size()) << path;
    EXPECT_TRUE(r->body == big) << path;
  }
}

TEST(Send, ReportsTransportFaults) {
  TestServer server([](ServerConn& c) {
    if (c.request.target == "/short") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    } else {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      c.reset();
    }
  });
  Context ctx;
  auto shortBody = send(ctx, {.url = server.url("/short")});
  ASSERT_FALSE(shortBody);
  EXPECT_THAT(shortBody.error().message(), HasSubstr(fmt::format("GET \"{}\": reading body", server.url("/short"))));

  auto reset = send(ctx, {.url = server.url("/reset")});
  ASSERT_FALSE(reset);
  EXPECT_THAT(reset.error().message(), HasSubstr("reading body"));

  std::uint16_t closed = testing::TestServer([](ServerConn&) {}).port();  // listener gone again
  auto refused = send(ctx, {.url = fmt::format("http://127.0.0.1:{}/x", closed)});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr(fmt::format("GET \"http://127.0.0.1:{}/x\": connecting to 127.0.0.1:{}", closed, closed)));

  auto bad = send(ctx, {.url = "not a url"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("missing scheme"));
}

TEST(Send, RefusesHeaderInjection) {
  TestServer server([](ServerConn& c) { c.respond(200, ""); });
  Context ctx;
  Request req{.url = server.url("/")};
  req.headers.add("X-Evil", "a\r\nInjected: yes");
  auto r = send(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("invalid header field value for \"X-Evil\""));
  EXPECT_TRUE(server.requests().empty());
}

TEST(Stream, HandsBodyToTheHandlerAndStopsOnItsError) {
  const std::string body(1 << 20, 'b');
  TestServer server([&](ServerConn& c) { c.respond(200, body); });
  Context ctx;
  size_t got = 0;
  int heads = 0;
  BodyHandler counter{[&](const Response& head) {
                        ++heads;
                        EXPECT_EQ(head.status, 200);
                        EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(body.size()));
                        return Error();
                      },
                      [&](std::string_view bytes) {
                        got += bytes.size();
                        return Error();
                      }};
  auto r = stream(ctx, {.url = server.url("/")}, counter);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, body.size());
  EXPECT_TRUE(r->body.empty());

  const Error stop = Error::New("disk full");
  BodyHandler failing{nullptr, [&](std::string_view) { return stop; }};
  auto stopped = stream(ctx, {.url = server.url("/")}, failing);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().same(stop));
}

TEST(Redirects, FollowsUpToTenAndAdjustsTheMethod) {
  TestServer server([](ServerConn& c) {
    const std::string& t = c.request.target;
    if (t.starts_with("/hop/")) {
      int n = std::stoi(t.substr(5));
      if (n == 0) {
        c.respond(200, "arrived");
      } else {
        c.respond(302, "", {fmt::format("Location: /hop/{}", n - 1)});
      }
    } else if (t == "/see-other") {
      c.respond(303, "", {"Location: result"});
    } else if (t == "/temporary") {
      c.respond(307, "", {"Location: /echo"});
    } else {
      c.respond(200, c.request.method + " " + c.request.body);
    }
  });
  Context ctx;
  auto ten = send(ctx, {.url = server.url("/hop/10")});
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(ten->finalUrl, server.url("/hop/0"));

  auto eleven = send(ctx, {.url = server.url("/hop/11")});
  ASSERT_FALSE(eleven);
  EXPECT_THAT(eleven.error().message(), HasSubstr("stopped after 10 redirects"));

  auto seeOther = send(ctx, {.method = "POST", .url = server.url("/see-other"), .body = "data"});
  ASSERT_TRUE(seeOther);
  EXPECT_EQ(seeOther->body, "GET ");
  EXPECT_EQ(seeOther->finalUrl, server.url("/result"));

  auto temporary = send(ctx, {.method = "POST", .url = server.url("/temporary"), .body = "data"});
  ASSERT_TRUE(temporary);
  EXPECT_EQ(temporary->body, "POST data");
}

TEST(Redirects, AuthorizationStaysWithItsOrigin) {
  TestServer other([](ServerConn& c) { c.respond(200, "other"); });
  TestServer origin([&](ServerConn& c) {
    if (c.request.target == "/away") {
      c.respond(302, "", {"Location: " + other.url("/file")});
    } else if (c.request.target == "/here") {
      c.respond(301, "", {"Location: /file"});
    } else {
      c.respond(200, "origin");
    }
  });
  Context ctx;
  Request req{.url = origin.url("/here")};
  req.headers.add("Authorization", "Bearer secret");
  ASSERT_TRUE(send(ctx, req));
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers.get("Authorization"), "Bearer secret");

  req.url = origin.url("/away");
  auto r = send(ctx, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "other");
  auto elsewhere = other.requests();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_FALSE(elsewhere[0].headers.has("Authorization"));
}

// https may hand over to plain http only where the traffic never leaves the machine.
TEST(Redirects, FromHttpsToPlainHttpOnlyOnLoopback) {
  testing::TempDir dir;
  auto certs = testing::makeCertificates(dir.path());
  TestServer plain([](ServerConn& c) { c.respond(200, "local"); });
  TestServer secure(
      [&](ServerConn& c) {
        std::string to = c.request.target == "/away" ? "http://192.0.2.10/x" : plain.url("/x");
        c.respond(302, "", {"Location: " + to});
      },
      certs.certFile, certs.keyFile);
  Context ctx;
  Options opts;
  opts.caFile = certs.caFile;
  auto local = send(ctx, {.url = secure.url("/local")}, opts);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->body, "local");

  auto away = send(ctx, {.url = secure.url("/away")}, opts);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(),
            fmt::format("GET \"{}\": refusing redirect to \"http://192.0.2.10/x\": the answer would travel in clear, "
                        "so it must use https (plain http is accepted only for a loopback host)",
                        secure.url("/away")));
}

TEST(Cancel, EndsAWaitingRequestFromAnotherThread) {
  TestServer server([](ServerConn& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
    c.waitForClose();
  });
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  // The request's own limits are long (60 s a read): ended by anything else, it would not say
  // that it was cancelled.
  auto r = send(ctx, {.url = server.url("/")});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("context canceled"));

  auto again = send(ctx, {.url = server.url("/")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrCanceled));
}

// A forward proxy for plain HTTP: the request line carries the whole URL.
TEST(Proxy, PlainRequestsGoThroughTheProxyWithAbsoluteTarget) {
  TestServer proxy([](ServerConn& c) { c.respond(200, "via proxy " + c.request.target); });
  Context ctx;
  Options opts;
  opts.proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  auto r = send(ctx, {.url = "http://backend.invalid/path?q=1"}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy http://backend.invalid/path?q=1");
  auto seen = proxy.requests().at(0);
  EXPECT_EQ(seen.headers.get("Host"), "backend.invalid");
  EXPECT_EQ(seen.headers.get("Proxy-Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
}

TEST(Proxy, RefusedTunnelIsAnError) {
  TestServer proxy([](ServerConn& c) { c.respond(407, "", {"Proxy-Authenticate: Basic"}); });
  Context ctx;
  Options opts;
  opts.proxy = proxy.url("");
  auto r = send(ctx, {.url = "https://backend.invalid/x"}, opts);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("proxy refused the tunnel: 407"));
  EXPECT_EQ(proxy.requests().at(0).method, "CONNECT");
  EXPECT_EQ(proxy.requests().at(0).target, "backend.invalid:443");
}

}  // namespace
}  // namespace kdr::http
