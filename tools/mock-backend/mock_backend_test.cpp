// Runs the real kdr-mock-backend executable on 127.0.0.1 and talks to it over sockets.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/mock-backend/launcher.h"

namespace kdr::mock {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fresh directory that lives as long as the object. Don't copy one: the first copy to go would
// delete the directory under the others.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "kdr-mock-test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Creates the file but no directories; a name with slashes needs its directories made first.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
  }
};

// The exact wire form the mock accepts: this key order and no spaces. machineId goes in unescaped,
// so it must not contain quotes or backslashes.
std::string intentBody(const std::string& machineId) {
  return R"({"api_version":1,"machine_id":")" + machineId + R"(","hostname":"ws-1","arch":"amd64"})";
}

// Each test gets its own files directory and its own mock process. SetUp fills the directory but
// starts nothing; a test calls start with the flags it needs and then uses send, intent or poll,
// which all go to the first listener. The mock keeps state between requests, so the order of calls
// within a test matters.
class MockBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 300 bytes of a repeating alphabet, so a range served from the wrong offset shows up: byte
    // 100 is 'w' (100 % 26 = 22), byte 101 is 'x'.
    for (int i = 0; i < 300; ++i) agent += static_cast<char>('a' + i % 26);
    files.write("meshagent", agent);
    files.write("kdr-agent_1.2.3_amd64.deb", "package");
  }

  // Returns void because ASSERT_ macros can only be used in a function that does.
  void start(std::vector<std::string> args) {
    args.insert(args.end(), {"--files", files.path.string()});
    auto started = MockBackend::Start(args);
    ASSERT_TRUE(started) << started.error().message();
    mock = std::move(*started);
  }

  Answer send(Call c) {
    auto a = call(mock->port(), c);
    EXPECT_TRUE(a) << a.error().message();
    // A failed call is recorded above, and the empty Answer has status 0, so the caller's status
    // check fails as well instead of crashing.
    return a ? *a : Answer{};
  }

  Answer intent(const std::string& body, const std::string& contentType = "application/json") {
    return send({.method = "POST", .target = "/machine/v1/enrol-intent", .headers = {{"Content-Type", contentType}},
                 .body = body});
  }

  // Each call is a real poll and moves the mock's count on, so an additional one changes what
  // later polls return. machineId goes into the query without encoding.
  nlohmann::json poll(const std::string& machineId, int wantStatus = 200) {
    Answer a = send({.target = "/machine/v1/enrol-poll?machine_id=" + machineId});
    EXPECT_EQ(a.status, wantStatus) << a.body;
    return nlohmann::json::parse(a.body);
  }

  // Declared before `mock`, so it is destroyed after it: the child has ended by the time its
  // directory is deleted.
  TempDir files;
  std::string agent;
  std::unique_ptr<MockBackend> mock;
};

TEST_F(MockBackendTest, EnrolmentIsApprovedOnTheConfiguredPoll) {
  // With --approve-after 2 the first poll still answers pending and the second one approves.
  start({"--listen", "127.0.0.1:0", "--approve-after", "2", "--pin", "482913", "--next-poll-seconds", "1",
         "--machine-name", "bad_name!"});

  Answer first = intent(intentBody("m-1"));
  ASSERT_EQ(first.status, 200);
  // Compared as text, so key order and spacing count here; the poll answer below is compared as
  // parsed JSON, where they don't.
  EXPECT_EQ(first.body, R"({"status":"pending","pin":"482913"})");

  auto pending = poll("m-1");
  EXPECT_EQ(pending, nlohmann::json::parse(R"({"status":"pending","pin":"482913","next_poll_seconds":1})"));

  auto approved = poll("m-1");
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["credential"], "mock-credential");
  EXPECT_EQ(approved["machine_id"], "m-1");
  // The odd name has to come back unchanged, which lets a test feed a client a name it should
  // refuse.
  EXPECT_EQ(approved["machine_name"], "bad_name!");
  EXPECT_EQ(approved["influxdb"]["write_token"], "mock-influx-token");
  EXPECT_EQ(approved["meshcentral"]["mesh_id"], "mock-mesh-id");
  for (const char* key : {"machine_record_id", "local_user_password"}) EXPECT_TRUE(approved.contains(key)) << key;

  // Approved once, a new intent needs no PIN.
  EXPECT_EQ(intent(intentBody("m-1")).body, R"({"status":"already_approved","pin":""})");
}

TEST_F(MockBackendTest, CredentialExpiredOnceThenANewIntentGoesThrough) {
  // The first poll expires the intent. --approve-after 1 then lets the first poll after the new
  // intent succeed, which shows that the new intent starts afresh.
  start({"--expire-on-poll", "1", "--approve-after", "1", "--meshcentral", "off"});
  ASSERT_EQ(intent(intentBody("m-2")).status, 200);

  auto expired = poll("m-2", 410);
  EXPECT_EQ(expired["error"], "credential_expired");
  EXPECT_EQ(poll("m-2", 410)["error"], "credential_expired") << "the old intent stays expired";

  ASSERT_EQ(intent(intentBody("m-2")).status, 200);
  auto approved = poll("m-2");
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_FALSE(approved.contains("meshcentral"));
}

TEST_F(MockBackendTest, AdminApprovesAndRejects) {
  // Without a listen flag the launcher expects exactly one listener line, so this also covers the
  // mock's default listener.
  start({});
  ASSERT_EQ(intent(intentBody("yes")).status, 200);
  ASSERT_EQ(intent(intentBody("no")).status, 200);
  EXPECT_EQ(send({.method = "POST", .target = "/admin/approve?machine_id=yes"}).status, 200);
  EXPECT_EQ(send({.method = "POST", .target = "/admin/reject?machine_id=no"}).status, 200);
  // Approval needs an earlier intent: a machine the mock has never seen is not created by it.
  EXPECT_EQ(send({.method = "POST", .target = "/admin/approve?machine_id=unknown"}).status, 404);

  EXPECT_EQ(poll("yes")["status"], "approved");
  EXPECT_EQ(poll("no")["status"], "rejected");
  EXPECT_EQ(poll("never-seen", 404)["error"], "unknown_machine");
}

// The mock is the installer's judge of the intent's wire form, so it must refuse near misses.
TEST_F(MockBackendTest, IntentMustHaveTheExactShape) {
  // Most cases differ from the accepted form in a single point, so a 200 tells which check is
  // missing. "arm64" is the package name of the architecture, while the wire form uses "aarch64",
  // as the good intent at the end does.
  start({});
  struct Case {
    std::string name, body, contentType;
  };
  const std::vector<Case> bad = {
      {"spaces", R"({"api_version": 1,"machine_id":"m","hostname":"h","arch":"amd64"})", "application/json"},
      {"trailing newline", intentBody("m") + "\n", "application/json"},
      {"key order", R"({"machine_id":"m","api_version":1,"hostname":"h","arch":"amd64"})", "application/json"},
      {"extra key", R"({"api_version":1,"machine_id":"m","hostname":"h","arch":"amd64","x":1})", "application/json"},
      {"missing arch", R"({"api_version":1,"machine_id":"m","hostname":"h"})", "application/json"},
      {"version as float", R"({"api_version":1.0,"machine_id":"m","hostname":"h","arch":"amd64"})", "application/json"},
      {"version as text", R"({"api_version":"1","machine_id":"m","hostname":"h","arch":"amd64"})", "application/json"},
      {"dpkg arch", R"({"api_version":1,"machine_id":"m","hostname":"h","arch":"arm64"})", "application/json"},
      {"empty machine id", R"({"api_version":1,"machine_id":"","hostname":"h","arch":"amd64"})", "application/json"},
      {"content type", intentBody("m"), "text/plain"},
      {"not json", "api_version=1", "application/json"},
  };
  for (const Case& c : bad) {
    Answer a = intent(c.body, c.contentType);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_THAT(a.body, HasSubstr(R"("error":"bad_request")")) << c.name;
  }
  // Spaces inside strings are data, not layout.
  Answer good = intent(R"({"api_version":1,"machine_id":"a b","hostname":"my host","arch":"aarch64"})");
  EXPECT_EQ(good.status, 200) << good.body;
}

TEST_F(MockBackendTest, DownloadsNeedTheBearerCredential) {
  start({"--credential", "tok-1"});
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no header", {}, 401},
      {"wrong token", {{"Authorization", "Bearer tok-2"}}, 401},
      {"not bearer", {{"Authorization", "Basic tok-1"}}, 401},
      {"right token", {{"Authorization", "Bearer tok-1"}}, 200},
  };
  for (const Case& c : cases) {
    // "latest" is resolved against the files directory, where SetUp put version 1.2.3 as the only
    // package.
    Answer a = send({.target = "/machine/v1/packages/kdr-agent/download?arch=amd64&version=latest", .headers = c.headers});
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 401) {
      // A 401 has to name the scheme the client should use.
      EXPECT_EQ(a.header("www-authenticate"), "Bearer") << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(a.body, "package");
      EXPECT_EQ(a.header("content-disposition"), R"(attachment; filename="kdr-agent_1.2.3_amd64.deb")");
    }
  }
  // The request log tells whether a credential was sent, never what it was.
  Answer log = send({.target = "/admin/requests"});
  EXPECT_THAT(log.body, HasSubstr(R"("auth":true)"));
  // "tok-" is the shared start of the right and the wrong token, so one check covers both.
  EXPECT_THAT(log.body, ::testing::Not(HasSubstr("tok-")));
}

TEST_F(MockBackendTest, RangeRequestsResumeUnlessSwitchedOff) {
  start({});
  // Range stays the last header, because the steps below replace its value through headers.back().
  // From byte 100 of 300 the answer is 100 to 299, 200 bytes.
  Call c{.target = "/machine/v1/mesh-agent?arch=amd64",
         .headers = {{"Authorization", "Bearer mock-credential"}, {"Range", "bytes=100-"}}};
  Answer part = send(c);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 100-299/300");
  EXPECT_EQ(part.body, agent.substr(100));

  // The last byte is 299, so 300 is the first offset that cannot be served. A client that already
  // holds the whole file would ask for exactly this.
  c.headers.back().second = "bytes=300-";
  Answer beyond = send(c);
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */300");

  // Changes the running mock, so the same request now gets status 200 and all 300 bytes.
  ASSERT_EQ(send({.method = "POST", .target = "/admin/config?range=off"}).status, 200);
  c.headers.back().second = "bytes=100-";
  Answer whole = send(c);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, agent);
  // header gives "" for an absent header: the mock must not advertise ranges while they are off.
  EXPECT_EQ(whole.header("accept-ranges"), "");
}

// The rate only ever delays: the body arrives whole, and no sooner than the rate allows (the
// last of its ten pieces leaves 0.9 s after the first).
TEST_F(MockBackendTest, RateSpreadsAFileBodyOverTime) {
  std::string big(4000, 'x');
  files.write("big.bin", big);
  start({"--rate", "4000"});
  // Taken after start, so the time to launch the child does not count.
  auto started = std::chrono::steady_clock::now();
  Answer a = send({.target = "/files/big.bin"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, big);
  // Only a lower bound: at 4000 bytes a second, ten pieces of 400 go out 0.1 s apart. A slow
  // machine can only take longer, so it cannot fail this.
  EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST_F(MockBackendTest, FaultsTakeOverTheNextRequestsInOrder) {
  files.write("meshagent.msh", "msh");
  // Two faults on one path queue up in the order given: 503 for two requests, 404 for one, then
  // the real file.
  start({"--fault", "/machine/v1/mesh-agent/settings=503:2", "--fault", "/machine/v1/mesh-agent/settings=404:1"});
  Call c{.target = "/machine/v1/mesh-agent/settings", .headers = {{"Authorization", "Bearer mock-credential"}}};
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(send(c).status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 404, 200}));
}

TEST_F(MockBackendTest, ServesAnAptRepositoryTreeBelowDebian) {
  TempDir repo;
  // TempDir::write does not make directories, so the tree has to exist first.
  fs::create_directories(repo.path / "dists/stable/main");
  repo.write("dists/stable/InRelease", "signed release");
  repo.write("dists/stable/main/Packages", "packages");
  // A real file in a sibling of the repository directory. The last case reaches for it with "..",
  // so its 404 must come from refusing the path and not from a missing file.
  files.write("meshagent.msh", "outside the repository");
  start({"--repo", repo.path.string()});
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The targets go out exactly as written, since call does not normalise paths. An empty part,
  // ".." and a directory must each give 404 like a missing file.
  const std::vector<Case> cases = {
      {"/debian/dists/stable/InRelease", 200, "signed release"},
      {"/debian/dists/stable/main/Packages", 200, "packages"},
      {"/debian/dists/stable/Release", 404, ""},
      {"/debian/dists/stable", 404, ""},
      {"/debian/dists//stable/InRelease", 404, ""},
      {"/debian/dists/../dists/stable/InRelease", 404, ""},
      {"/debian/../" + files.path.filename().string() + "/meshagent.msh", 404, ""},
  };
  for (const Case& c : cases) {
    Answer a = send({.target = c.target});
    EXPECT_EQ(a.status, c.status) << c.target;
    // The body of a 404 is not compared; the empty texts in the table are only fillers.
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body) << c.target;
    }
  }
}

TEST_F(MockBackendTest, ServesHttpsWithACertificateFromTheTestCa) {
  TempDir ca;
  // The script gets the output directory first, then the names the certificate is to cover. It
  // must leave server.pem, server.key and ca.pem there.
  ASSERT_EQ(std::system((std::string(KDR_TEST_CA) + " " + ca.path.string() + " backend.test localhost 127.0.0.1").c_str()), 0);
  start({"--tls-listen", "127.0.0.1:0", "--cert", (ca.path / "server.pem").string(), "--key",
         (ca.path / "server.key").string()});
  // Set from the " (https)" ending of the listener line, so this checks what the mock reports
  // about itself.
  ASSERT_TRUE(mock->listeners().front().tls);

  Call c{.target = "/admin/state", .caFile = (ca.path / "ca.pem").string()};
  for (std::string host : {"backend.test", "localhost"}) {
    c.host = host + ":" + std::to_string(mock->port());
    EXPECT_EQ(send(c).status, 200) << host;
  }
  c.host = "elsewhere.test:" + std::to_string(mock->port());
  // Uses call directly, because send would record the expected failure as a test failure. The CA
  // is the same as above, so only the name can make the handshake fail.
  EXPECT_FALSE(call(mock->port(), c)) << "a name outside the certificate must fail verification";
}

}  // namespace
}  // namespace kdr::mock
