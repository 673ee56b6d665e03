#include <cstdlib>

#include <gtest/gtest.h>

#include "common/http/http.h"

namespace kdr::http {
namespace {

TEST(ParseUrl, SplitsWhatARequestNeeds) {
  struct Case {
    std::string text, scheme, host;
    int port;
    std::string target, origin;
  };
  const Case cases[] = {
      {"https://api.example.com/machine/v1/enrol-poll?machine_id=a%2Fb", "https", "api.example.com", 443,
       "/machine/v1/enrol-poll?machine_id=a%2Fb", "https://api.example.com:443"},
      {"HTTP://Host.Example:8080", "http", "host.example", 8080, "/", "http://host.example:8080"},
      {"http://[::1]:9000/x#frag", "http", "::1", 9000, "/x", "http://[::1]:9000"},
      {"http://user:pw@127.0.0.1/a b", "http", "127.0.0.1", 80, "/a%20b", "http://127.0.0.1:80"},
      {"https://h/p?", "https", "h", 443, "/p?", "https://h:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target(), c.target);
    EXPECT_EQ(u->origin(), c.origin);
  }
}

TEST(ParseUrl, RejectsWhatCannotBeRequested) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com/file", "missing scheme"},
      {"ftp://example.com/file", "unsupported protocol scheme \"ftp\""},
      {"http:///path", "missing host"},
      {"http://host:99999/", "invalid port"},
      {"http://host:12ab/", "invalid port"},
      {"http://[::1/", "missing ']'"},
      {"http://host/a\nb", "invalid control character"},
  };
  for (const auto& [text, why] : cases) {
    auto u = parseUrl(text);
    ASSERT_FALSE(u) << text;
    EXPECT_NE(u.error().message().find(why), std::string::npos) << u.error().message();
  }
}

TEST(RedactUrl, HidesUserAndPasswordWhereverTheyStand) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pass@proxy:3128", "http://[REDACTED]@proxy:3128"},
      {"https://token@example.com/a@b?c=d@e", "https://[REDACTED]@example.com/a@b?c=d@e"},
      {"http://a:b@c@host/", "http://[REDACTED]@host/"},
      {"//user:pw@host/x", "//[REDACTED]@host/x"},
      {"user:pw@proxy:8080", "[REDACTED]@proxy:8080"},
      {"not a url :: user:pw@", "[REDACTED]@"},
      {"https://example.com/path?mail=a@b", "https://example.com/path?mail=a@b"},
      {"/relative/a@b", "/relative/a@b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactUrl(in), want) << in;

  // What parseUrl refuses is named without its password too.
  auto bad = parseUrl("http://user:s3cret@host:99999/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("s3cret"), std::string::npos) << bad.error().message();
}

TEST(ResolveReference, FollowsLocationForms) {
  auto base = parseUrl("https://a.example/dir/sub/file?x=1");
  ASSERT_TRUE(base);
  const std::pair<std::string, std::string> cases[] = {
      {"https://b.example/other", "https://b.example/other"},
      {"//c.example/p", "https://c.example/p"},
      {"/abs/path?q=2", "https://a.example/abs/path?q=2"},
      {"rel.deb", "https://a.example/dir/sub/rel.deb"},
      {"../up/./x", "https://a.example/dir/up/x"},
      {"../../../../too-far", "https://a.example/too-far"},
      {"?only=query", "https://a.example/dir/sub/file?only=query"},
      {"http://plain.example:8080", "http://plain.example:8080/"},
  };
  for (const auto& [ref, want] : cases) {
    auto u = resolveReference(*base, ref);
    ASSERT_TRUE(u) << ref;
    EXPECT_EQ(u->text(), want) << ref;
  }
}

TEST(Query, FormEncodesAndReplacesParameters) {
  EXPECT_EQ(queryEscape("a b/c?d=e&f~g.h-i_j"), "a+b%2Fc%3Fd%3De%26f~g.h-i_j");
  EXPECT_EQ(percentDecode("a%2Fb%zz%4"), "a/b%zz%4");

  auto u = parseUrl("https://h/machine/v1/enrol-poll?machine_id=old&z=1&a=2");
  ASSERT_TRUE(u);
  u->setQueryParam("machine_id", "id with/slash&amp");
  EXPECT_EQ(u->target(), "/machine/v1/enrol-poll?a=2&machine_id=id+with%2Fslash%26amp&z=1");

  auto bare = parseUrl("https://h/p");
  bare->setQueryParam("machine_id", "x");
  EXPECT_EQ(bare->text(), "https://h/p?machine_id=x");
}

TEST(Headers, LookUpWithoutRegardToCase) {
  Headers h;
  h.add("Content-Type", "a");
  h.add("X-Multi", "1");
  h.add("x-multi", "2");
  EXPECT_EQ(h.get("content-type"), "a");
  EXPECT_EQ(h.values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  h.set("X-Multi", "3");
  EXPECT_EQ(h.values("x-multi"), (std::vector<std::string>{"3"}));
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.get("Content-Type"), "");
}

// Restores the proxy variables a test changed.
class ProxyEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                                           "no_proxy"};
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1); else ::unsetenv(n.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProxyEnvironment, ChoosesTheProxyForEachTarget) {
  ::setenv("HTTPS_PROXY", "proxy.corp:3128", 1);
  ::setenv("http_proxy", "http://plain-proxy.corp:8080", 1);
  ::setenv("no_proxy", "internal.corp, .svc.local,10.0.0.0/8, exact.host:8443,[::2]", 1);
  const std::pair<std::string, std::string> cases[] = {
      {"https://backend.example/x", "http://proxy.corp:3128"},
      {"http://backend.example/x", "http://plain-proxy.corp:8080"},
      {"https://internal.corp/x", ""},
      {"https://deep.internal.corp/x", ""},
      {"https://notinternal.corp/x", "http://proxy.corp:3128"},
      {"https://svc.local/x", "http://proxy.corp:3128"},
      {"https://a.svc.local/x", ""},
      {"https://10.1.2.3/x", ""},
      {"https://11.1.2.3/x", "http://proxy.corp:3128"},
      {"https://exact.host:8443/x", ""},
      {"https://exact.host/x", "http://proxy.corp:3128"},
      {"https://[::2]/x", ""},
      {"https://127.0.0.1:8443/x", ""},
      {"http://localhost/x", ""},
      {"http://[::1]/x", ""},
  };
  for (const auto& [target, want] : cases) {
    auto u = parseUrl(target);
    ASSERT_TRUE(u) << target;
    EXPECT_EQ(proxyFromEnvironment(*u), want) << target;
  }
}

TEST_F(ProxyEnvironment, UpperCaseWinsAndStarDisables) {
  ::setenv("HTTPS_PROXY", "http://upper:1", 1);
  ::setenv("https_proxy", "http://lower:1", 1);
  auto u = parseUrl("https://backend.example/");
  EXPECT_EQ(proxyFromEnvironment(*u), "http://upper:1");
  ::setenv("NO_PROXY", "*", 1);
  EXPECT_EQ(proxyFromEnvironment(*u), "");
}

}  // namespace
}  // namespace kdr::http
