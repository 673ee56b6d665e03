#include "internal/enroll/client.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/text.h"
#include "tests/support/dated_certificate.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"

namespace kdr::enroll {
namespace {

using http::testing::ServerConn;
using http::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using namespace std::chrono_literals;

template <class T>
Error errorOf(const kdr::Result<T>& r) {
  return r ? Error() : r.error();
}

// A server that answers every request with one status and body.
struct Canned {
  int status;
  std::string body;
  TestServer server{[this](ServerConn& c) { c.respond(status, body, {"Content-Type: application/json"}); }};

  Canned(int s, std::string b) : status(s), body(std::move(b)) {}
  Client client() { return *NewClient(server.url("/")); }
};

TEST(Client, IntentWireForm) {
  Canned api(200, R"({"status":"pending","pin":"123456","expires_in":600})");
  Context ctx;
  auto c = NewClient(api.server.url("/api//"));
  ASSERT_TRUE(c) << c.error().message();
  auto got = c->EnrolIntent(ctx, "id \"1\" <&>", "h\xc3\xa9te", "aarch64");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "pending");
  EXPECT_EQ(got->PIN, "123456");

  auto reqs = api.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/machine/v1/enrol-intent");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"api_version":1,"machine_id":"id \"1\" \u003c\u0026\u003e","hostname":"h)"
            "\xc3\xa9"
            R"(te","arch":"aarch64"})");
  EXPECT_FALSE(reqs[0].headers.has("Authorization"));
}

TEST(Client, PollWireForm) {
  Canned api(200, R"({"status":"pending","pin":"123456","next_poll_seconds":30})");
  Context ctx;
  auto got = NewClient(api.server.url("/"))->EnrolPoll(ctx, "a b&c=/d+e");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "pending");
  EXPECT_EQ(got->NextPollSeconds, 30);
  EXPECT_FALSE(got->Result);

  auto reqs = api.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/machine/v1/enrol-poll?machine_id=a+b%26c%3D%2Fd%2Be");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].headers.has("Content-Type"));
}

TEST(Client, ApprovedPollCarriesTheResult) {
  Canned api(200, R"({"status":"approved","pin":"123456","next_poll_seconds":0,
      "credential":"bearer","machine_record_id":"rec-1","local_user_password":"pw","machine_id":"remote",
      "influxdb":{"write_token":"tok","url":"https://influx","org":"o","bucket":"b"},
      "meshcentral":{"server_url":"wss://mesh","mesh_id":"mesh-1"},"machine_name":"lab-07","later":[1]})");
  Context ctx;
  auto got = api.client().EnrolPoll(ctx, "m");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->Result);
  const auto& r = *got->Result;
  EXPECT_EQ(r.Credential, (credential::Credential{.Bearer = credential::Secret("bearer"),
                                                  .MachineRecordID = "rec-1",
                                                  .LocalUserPassword = credential::Secret("pw"),
                                                  .MachineID = "remote",
                                                  .InfluxDB = {.WriteToken = credential::Secret("tok"),
                                                               .URL = "https://influx",
                                                               .Org = "o",
                                                               .Bucket = "b"}}));
  EXPECT_EQ(r.Meshcentral, (credential::Meshcentral{.ServerURL = "wss://mesh", .MeshID = credential::Secret("mesh-1")}));
  EXPECT_EQ(r.MachineName, "lab-07");
}

TEST(Client, PollAnswersThatAreNotErrors) {
  struct Case {
    const char* name;
    const char* body;
    bool result;
    bool mesh;
  };
  const Case cases[] = {
      {"approved without credential keys", R"({"status":"approved"})", true, false},
      {"meshcentral null", R"({"status":"approved","meshcentral":null})", true, false},
      {"status differing in case", R"({"status":"Approved","credential":"x"})", false, false},
      {"next_poll_seconds absent", R"({"status":"pending"})", false, false},
      {"null body", "null", false, false},
  };
  for (const auto& c : cases) {
    Canned api(200, c.body);
    Context ctx;
    auto got = api.client().EnrolPoll(ctx, "m");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Result.has_value(), c.result) << c.name;
    if (got->Result) {
      EXPECT_EQ(got->Result->Credential, credential::Credential{}) << c.name;
      EXPECT_EQ(got->Result->Meshcentral.has_value(), c.mesh) << c.name;
    }
    EXPECT_EQ(got->NextPollSeconds, 0) << c.name;
  }
}

TEST(Client, StrictDecoding) {
  struct Case {
    bool poll;
    const char* body;
    const char* wantPrefix;
  };
  const Case cases[] = {
      {true, R"({"status":"pending","next_poll_seconds":5.5})", "decoding enrol-poll response: "},
      {true, R"({"status":"pending","next_poll_seconds":"5"})", "decoding enrol-poll response: "},
      {true, R"({"status":"pending","next_poll_seconds":5.0})", "decoding enrol-poll response: "},
      {true, R"({"status":"pending","next_poll_seconds":99999999999999999999})", "decoding enrol-poll response: "},
      {true, R"({"status":7})", "decoding enrol-poll response: "},
      {true, "<html><body>ok</body></html>", "decoding enrol-poll response: "},
      {true, "", "decoding enrol-poll response: "},
      {true, R"(["approved"])", "decoding enrol-poll response: "},
      {true, R"({"status":"approved","credential":5})", "decoding enrol-poll credential: "},
      {true, R"({"status":"approved","influxdb":{"org":false}})", "decoding enrol-poll credential: "},
      {true, R"({"status":"approved","meshcentral":"wss://mesh"})", "decoding enrol-poll extras: "},
      {true, R"({"status":"approved","machine_name":3})", "decoding enrol-poll extras: "},
      {false, R"({"status":"pending","pin":123456})", "decoding enrol-intent response: "},
      {false, "<html></html>", "decoding enrol-intent response: "},
      {false, R"("pending")", "decoding enrol-intent response: "},
  };
  for (const auto& c : cases) {
    Canned api(200, c.body);
    Context ctx;
    Client client = api.client();
    Error err = c.poll ? errorOf(client.EnrolPoll(ctx, "m")) : errorOf(client.EnrolIntent(ctx, "m", "h", "amd64"));
    ASSERT_TRUE(err) << c.body;
    EXPECT_THAT(err.message(), StartsWith(c.wantPrefix)) << c.body;
    EXPECT_FALSE(as<EnrolError>(err)) << c.body;
  }
}

TEST(Client, NonOKAnswers) {
  struct Case {
    bool poll;
    int status;
    const char* body;
    std::string want;
    bool typed;
  };
  const Case cases[] = {
      {true, 500, "<html><h1>Internal Server Error</h1></html>", "enrol-poll failed: unexpected status 500", false},
      {true, 503, R"({"error":"credential_expired"})", "enrolment failed (credential_expired)", true},
      {true, 410, R"({"error":"credential_expired","message":"window over"})",
       "enrolment failed (credential_expired): window over", true},
      {false, 400, R"({"error":"bad_request","message":"bad arch"})", "enrolment failed (bad_request): bad arch", true},
      {true, 201, R"({"status":"pending"})", "enrol-poll failed: unexpected status 201", false},
      {false, 204, "", "enrol-intent failed: unexpected status 204", false},
      {true, 404, R"({"error":""})", "enrol-poll failed: unexpected status 404", false},
      {true, 404, R"({"error":5})", "enrol-poll failed: unexpected status 404", false},
      {true, 404, R"({"error":"x","message":7})", "enrol-poll failed: unexpected status 404", false},
      {false, 502, R"({"message":"no code"})", "enrol-intent failed: unexpected status 502", false},
  };
  for (const auto& c : cases) {
    Canned api(c.status, c.body);
    Context ctx;
    Client client = api.client();
    Error err = c.poll ? errorOf(client.EnrolPoll(ctx, "m")) : errorOf(client.EnrolIntent(ctx, "m", "h", "amd64"));
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.message(), c.want) << c.body;
    const EnrolError* typed = as<EnrolError>(err);
    ASSERT_EQ(typed != nullptr, c.typed) << c.body;
    if (typed) {
      EXPECT_EQ(typed->Status, c.status);
    }
  }
  // Found through wrapping, with its members.
  Canned api(503, R"({"error":"credential_expired"})");
  Context ctx;
  Error wrapped = errorf("polling: {}", api.client().EnrolPoll(ctx, "m").error());
  const EnrolError* e = as<EnrolError>(wrapped);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "credential_expired");
  EXPECT_EQ(e->Message, "");
}

TEST(Client, TransportAndReadFailures) {
  Context ctx;
  std::uint16_t closed = TestServer([](ServerConn&) {}).port();
  Client gone = *NewClient(fmt::format("http://127.0.0.1:{}", closed));
  auto intent = gone.EnrolIntent(ctx, "m", "h", "amd64");
  ASSERT_FALSE(intent);
  EXPECT_THAT(intent.error().message(), StartsWith("calling enrol-intent endpoint: "));
  auto poll = gone.EnrolPoll(ctx, "m");
  ASSERT_FALSE(poll);
  EXPECT_THAT(poll.error().message(), StartsWith("calling enrol-poll endpoint: "));

  // The head arrives, the body breaks off.
  TestServer cut([](ServerConn& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":");
    c.reset();
  });
  Client short_ = *NewClient(cut.url("/"));
  auto p = short_.EnrolPoll(ctx, "m");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith("reading enrol-poll response: "));
  auto i = short_.EnrolIntent(ctx, "m", "h", "amd64");
  ASSERT_FALSE(i);
  EXPECT_THAT(i.error().message(), StartsWith("reading enrol-intent response: "));
}

TEST(Client, CancellationEndsAStalledCall) {
  TestServer stalled([](ServerConn& c) { c.waitForClose(); });
  Client client = *NewClient(stalled.url("/"));
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  // The call's own limits are long (30 and 60 s): ended by anything else, it would not say
  // that it was cancelled.
  auto got = client.EnrolPoll(ctx, "m");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled)) << got.error().message();
  EXPECT_THAT(got.error().message(), StartsWith("calling enrol-poll endpoint: "));
}

// A backend whose certificate the clock refuses: the call asks the run's clock check before it
// gives up, tries once more when the check says the clock has been set meanwhile, and ends with
// what the check says about the clock.
TEST(Client, CertificateRefusedForItsDatesAsksTheClock) {
  http::testing::TempDir dir;
  auto ca = http::testing::makeCertificates(dir.path());
  auto tomorrow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 24h;
  http::testing::writeDatedCertificate(ca.caFile, dir / "ca.key", dir / "dated.pem", dir / "dated.key", tomorrow,
                                       tomorrow + 24h * 90);
  TestServer server([](ServerConn& c) { c.respond(200, "{}"); }, dir / "dated.pem", dir / "dated.key");
  http::Options opts;
  opts.caFile = ca.caFile;
  Client client = *NewClient(server.url("/"), opts);

  std::vector<http::CertificateTimeError> asked;
  http::setClockCheck([&](const http::CertificateTimeError& refused) {
    asked.push_back(refused);
    if (asked.size() == 1) return http::ClockVerdict{.tryAgain = true};
    return http::ClockVerdict{.explanation = "the clock is wrong"};
  });
  struct Uninstall {
    ~Uninstall() { http::setClockCheck({}); }
  } uninstall;
  Context ctx;
  auto got = client.EnrolIntent(ctx, "m", "h", "amd64");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("calling enrol-intent endpoint: POST "));
  EXPECT_THAT(got.error().message(), HasSubstr("certificate is not yet valid (valid from " + http::utcText(tomorrow)));
  EXPECT_THAT(got.error().message(), ::testing::EndsWith("; the clock is wrong"));
  ASSERT_EQ(asked.size(), 2u);  // the second from the request tried again
  EXPECT_TRUE(asked[1].notYetValid);
  EXPECT_EQ(asked[1].notBefore, tomorrow);
  EXPECT_TRUE(server.requests().empty());
}

TEST(NewClient, DropsTrailingSlashes) {
  for (const char* url : {"https://api.example", "https://api.example/", "https://api.example///"}) {
    auto c = NewClient(url);
    ASSERT_TRUE(c) << url;
    EXPECT_EQ(c->baseURL, "https://api.example") << url;
  }
  EXPECT_EQ(NewClient("https://api.example/v2//")->baseURL, "https://api.example/v2");
}

TEST(NewClient, RefusesPlainHTTPBeyondLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.example", true},
      {"HTTPS://api.example/base", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.8.7", true},
      {"http://[::1]:9000/", true},
      {"http://localhost:1234", true},
      {"http://LocalHost", true},
      {"http://api.example", false},
      {"http://127.0.0.1.nip.example", false},
      {"http://localhost.example", false},
      {"http://10.0.0.1", false},
      {"http://[::2]", false},
      {"http://user:s3cret@api.example", false},
      {"ftp://api.example", false},
      {"api.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.url);
    EXPECT_EQ(client.has_value(), c.ok) << c.url;
    if (!client) {
      EXPECT_THAT(client.error().message(), HasSubstr(quote(http::redactUrl(c.url)))) << c.url;
      EXPECT_THAT(client.error().message(), Not(HasSubstr("s3cret"))) << c.url;
    }
  }
  EXPECT_THAT(NewClient("http://api.example").error().message(),
              HasSubstr("must use https (plain http is accepted only for a loopback host)"));
}

}  // namespace
}  // namespace kdr::enroll
