/*
 * Runs Fetch end to end against local HTTP servers and checks the file on disk, the error text,
 * the log records and the requests the server saw. The scripted tests choose each answer by how
 * many requests have come in, so a first transfer can break off and a later one can finish it. The
 * nginx suite plants local files, with or without a recorded version, and tells from the surviving
 * bytes whether Fetch kept, resumed or replaced them. Server handlers and cancelling threads run
 * while Fetch does, so what they share with it is locked or atomic.
 */
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/download/fetch.h"
#include "tests/support/dated_certificate.h"
#include "tests/support/fake_tools.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"

namespace kdr::download {
namespace {

using http::testing::readFile;
using http::testing::ServerConn;
using http::testing::TempDir;
using http::testing::TestServer;
using http::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps each record as text. The lock is needed because a server handler or a cancelling thread
// reads the records while Fetch is still writing them.
class CaptureLogger : public Logger {
 public:
  void Info(std::string_view msg, const std::vector<Attr>& attrs) override {
    std::lock_guard lock(mu_);
    lines_.push_back(formatRecord(msg, attrs));
  }
  // Returns a copy, so callers can walk the records without the lock. with() and percents() go
  // through here and must not hold mu_ themselves: std::mutex cannot be locked twice by one
  // thread.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records with this message, as text.
  std::vector<std::string> with(std::string_view msg) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      // The message must be given whole: the space ends it at a word, so "download" alone would
      // match both "download progress" and "download complete".
      if (l.starts_with(fmt::format("INFO {} ", msg))) out.push_back(l);
    }
    return out;
  }
  // The percent values of the progress records, in order.
  std::vector<int> percents() const {
    std::vector<int> out;
    // Skips the 8 characters of "percent=", and stoi stops at the space behind the number:
    // "percent=50 bytes=550000" gives 50.
    for (const auto& l : with("download progress")) out.push_back(std::stoi(l.substr(l.find("percent=") + 8)));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Makes test data in which a misplaced or repeated block shows. Neighbouring bytes differ by 131
// modulo 251 (0, 131, 11, ...), and every 977 bytes the sequence shifts by one, so the whole
// repeats only after 251 * 977 = 245227 bytes.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) % 251);
  return s;
}

// The version every test server here names its one file with.
const std::string kTag = "ETag: \"1\"";

// Answers like a static file server: ranges announced, "bytes=N-" honoured for the one
// version it has.
void serveWithRanges(ServerConn& c, const std::string& data) {
  std::string range = c.request.headers.get("Range");
  if (!range.starts_with("bytes=")) {
    c.respond(200, data, {"Accept-Ranges: bytes", kTag});
    return;
  }
  // stoul stops at the dash, so "bytes=100000-" gives 100000. An end after the dash would be
  // ignored: the answer runs to the last byte.
  size_t from = std::stoul(range.substr(6));
  // Must come before the substr below, which throws for an offset past the end. An offset equal to
  // the size is refused too, since no byte is left to send.
  if (from >= data.size()) {
    c.respond(416, "", {fmt::format("Content-Range: bytes */{}", data.size()), kTag});
    return;
  }
  // For 300000 bytes and an offset of 100000 this announces "bytes 100000-299999/300000": the last
  // position is inclusive, hence the size minus one.
  c.respond(206, std::string_view(data).substr(from),
            {fmt::format("Content-Range: bytes {}-{}/{}", from, data.size() - 1, data.size()), kTag});
}

// Waits until `seen` holds, for a minute at most: a server that waits for the client to have
// seen something rather than for a time, which a busy machine stretches.
void awaitClient(const std::function<bool()>& seen) {
  // After the minute it returns without a word, so the caller goes on and the test's own
  // expectations report the failure. `seen` is polled from the server's side and may only read
  // what is locked or atomic.
  for (auto end = Clock::now() + 60s; !seen() && Clock::now() < end;) std::this_thread::sleep_for(5ms);
}

// Sends the head and the first `part` bytes of a whole answer, waits until the client has
// `seen` them when told what to wait for, then resets.
void breakOff(ServerConn& c, const std::string& data, size_t part, const std::function<bool()>& seen = {}) {
  // The head is written by hand because it promises the full size while only a part follows; that
  // is how the client can tell the answer was cut short.
  c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n{}\r\n\r\n", data.size(),
                      kTag));
  c.write(std::string_view(data).substr(0, part));
  if (seen) awaitClient(seen);
  c.reset();
}

// Request arrival times, to measure what happened between attempts.
class Arrivals {
 public:
  // Called at the start of a handler, before the answer. The gap between two arrivals then
  // includes the whole wait in between, so it can be checked against a lower bound on a busy
  // machine too.
  void note() {
    std::lock_guard lock(mu_);
    times_.push_back(Clock::now());
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

// A new fixture is built for each test, so directory, log and context start fresh. Within one test
// they are shared by every Fetch call, which is why tests that loop over cases and look at records
// bring a logger of their own.
class FetchTest : public ::testing::Test {
 protected:
  // Gives the settings a test starts from. The logger is passed as a pointer to the fixture's, so
  // the options must not be used after the fixture is gone.
  Options options(std::string url, std::string dest) {
    Options o;
    o.URL = std::move(url);
    o.Dest = std::move(dest);
    o.Logger = &log;
    // Fetch's own: a row that provokes a stall sets a shorter one, and no other row may see a
    // busy machine's pause as one.
    o.StallTimeout = 30s;
    // Keeps the retrying tests short: five doubling waits from 10 ms add up to 10 + 20 + 40 + 80 +
    // 160 = 310 ms.
    o.Backoff = 10ms;
    return o;
  }
  TempDir dir;
  CaptureLogger log;
  Context ctx;
};

TEST_F(FetchTest, DownloadsIntoANewFileAndLogsEachStep) {
  const std::string data = pattern(300000);
  TestServer server([&](ServerConn& c) { serveWithRanges(c, data); });
  // The mask belongs to the whole process, so it is put back right after Fetch, before an
  // assertion can leave the test. With 027, a file created as 0666 ends up as 0640, the mode
  // expected below.
  mode_t old = ::umask(027);
  Options o = options(server.url("/files/agent.bin?token=secret"), dir / "new/sub/agent.bin");
  // The real URL carries a token in its query; the records are to show this one instead. The loop
  // at the end checks that no line contains the token or the credential's text "secret".
  o.LogURL = server.url("/files/agent.bin");
  o.Header["authorization"] = {"Bearer t0ken"};
  o.Header["x-extra"] = {"1", "2"};
  auto r = Fetch(ctx, o);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, dir / "new/sub/agent.bin");
  EXPECT_EQ(r->Filename, "agent.bin");
  EXPECT_TRUE(readFile(r->Path) == data);
  struct stat st {};
  ASSERT_EQ(::stat(r->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  // Checks place and spelling together: the header was given in lower case and has to arrive as
  // "Authorization", third in the request.
  EXPECT_EQ(seen.headers.fields[2], (std::pair<std::string, std::string>{"Authorization", "Bearer t0ken"}));
  EXPECT_EQ(seen.headers.values("X-Extra"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.headers.get("User-Agent"), "kdr-install/0.12.0");

  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), fmt::format("INFO starting download url={} dest={}", o.LogURL, o.Dest));
  EXPECT_EQ(lines.back(), fmt::format("INFO download complete path={} filename=agent.bin", r->Path));
  // Each tenth is recorded once, also when the file arrives so fast that several tenths are passed
  // between two looks at the transfer.
  EXPECT_THAT(log.percents(), ElementsAre(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100));
  EXPECT_EQ(log.with("download progress").back(), "INFO download progress percent=100 bytes=300000 size=300000");
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("secret")));
}

TEST_F(FetchTest, RetriesServerErrorsWithDoublingWaits) {
  Arrivals arrivals;
  TestServer server([&](ServerConn& c) {
    arrivals.note();
    c.respond(503, "busy");
  });
  Options o = options(server.url("/f"), dir / "f");
  o.MaxRetries = 0;  // the default: five retries
  auto r = Fetch(ctx, o);
  ASSERT_FALSE(r);
  // Six attempts are the first one and five retries.
  EXPECT_EQ(r.error().message(), "download failed after 6 attempts: server returned HTTP status 503");
  ASSERT_NE(as<StatusError>(r.error()), nullptr);
  EXPECT_EQ(as<StatusError>(r.error())->Code, 503);

  // The wait before retry i + 1 is 10 ms * 2^i, so the fifth is 10 * 16 = 160 ms.
  const std::chrono::milliseconds waits[] = {10ms, 20ms, 40ms, 80ms, 160ms};
  auto retries = log.with("retrying download");
  // Has to be an assertion that ends the test: the loop below indexes five records. The same goes
  // for the six arrival times further down.
  ASSERT_EQ(retries.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(retries[i], fmt::format("INFO retrying download reason=\"HTTP 503\" error=\"server returned HTTP "
                                      "status 503\" attempt={} max=5 backoff={}ms",
                                      i + 1, waits[i].count()));
  }
  auto times = arrivals.times();
  ASSERT_EQ(times.size(), 6u);
  // Only a lower bound is checked, as the gap also holds the answer and the new request.
  for (int i = 0; i < 5; ++i) EXPECT_GE(times[i + 1] - times[i], waits[i]) << "before attempt " << i + 2;
  EXPECT_TRUE(log.with("download complete").empty());
}

TEST_F(FetchTest, ClientErrorsEndAtOnce) {
  struct Case {
    int status;
    std::vector<std::string> headers;
  };
  const Case cases[] = {{404, {}}, {401, {}}, {403, {}}, {302, {}} /* a redirect without a Location */};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    CaptureLogger caseLog;
    TestServer server([&](ServerConn& conn) { conn.respond(c.status, "no", c.headers); });
    Options o = options(server.url("/missing"), dir / "missing");
    o.Logger = &caseLog;
    auto r = Fetch(ctx, o);
    ASSERT_FALSE(r);
    // Without a retry the text is a plain "download failed", with no count of attempts.
    EXPECT_EQ(r.error().message(), fmt::format("download failed: server returned HTTP status {}", c.status));
    ASSERT_NE(as<StatusError>(r.error()), nullptr);
    EXPECT_EQ(as<StatusError>(r.error())->Code, c.status);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(caseLog.with("retrying download").empty());
  }
}

// A certificate refused for its dates is not tried again on a timer, which cannot mend a
// wrong clock: the clock check decides, and its word ends the error.
TEST_F(FetchTest, ACertificateRefusedForItsDatesAsksTheClockInsteadOfRetrying) {
  auto ca = http::testing::makeCertificates(dir.path());
  // Certificates store their dates in whole seconds, so the time is cut to seconds first. The
  // certificate was valid for 90 days and ran out 24 hours ago.
  auto yesterday = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 24h;
  http::testing::writeDatedCertificate(ca.caFile, dir / "ca.key", dir / "dated.pem", dir / "dated.key",
                                       yesterday - 24h * 90, yesterday);
  TestServer server([](ServerConn& c) { c.respond(200, "never"); }, dir / "dated.pem", dir / "dated.key");
  // Makes the test's own authority trusted for this scope, so that the dates are the one thing
  // left to refuse in the certificate.
  sys::testing::ScopedEnv trust("SSL_CERT_FILE", ca.caFile);
  struct Case {
    std::string name;
    std::vector<http::ClockVerdict> verdicts;  // one a question
    std::vector<std::string> retries;          // the retry records, in part
  };
  // A tryAgain verdict uses up a retry, hence attempt=1, but waits for nothing, hence backoff=0s.
  // The second question then gets the explanation, which ends the download.
  const Case cases[] = {
      {"the clock explained", {{.explanation = "set the clock"}}, {}},
      {"the clock set meanwhile, then explained", {{.tryAgain = true}, {.explanation = "set the clock"}},
       {"attempt=1 max=5 backoff=0s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger caseLog;
    std::size_t asked = 0;
    http::setClockCheck([&](const http::CertificateTimeError& refused) {
      EXPECT_FALSE(refused.notYetValid);
      // Repeats the last verdict if the clock is asked too often, instead of reading past the end:
      // with two verdicts a third question gives min(2, 1) = 1. The surplus still shows, because
      // `asked` is compared with the number of verdicts below.
      return c.verdicts[std::min(asked++, c.verdicts.size() - 1)];
    });
    Options o = options(server.url("/agent"), dir / "agent");
    o.Logger = &caseLog;
    auto r = Fetch(ctx, o);
    // The check holds references to this round's variables, so it is removed before an assertion
    // can return and leave it installed.
    http::setClockCheck({});
    ASSERT_FALSE(r);
    // The text stays a plain "download failed" without a count, even in the second case, where the
    // handshake was refused twice.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("download failed: GET \"" + server.url("/agent") +
                                                           "\": TLS handshake with localhost:"));
    EXPECT_THAT(r.error().message(), HasSubstr("certificate has expired (valid from "));
    EXPECT_THAT(r.error().message(), ::testing::EndsWith("; set the clock"));
    EXPECT_EQ(asked, c.verdicts.size());
    auto retries = caseLog.with("retrying download");
    ASSERT_EQ(retries.size(), c.retries.size());
    for (std::size_t i = 0; i < retries.size(); ++i) EXPECT_THAT(retries[i], HasSubstr(c.retries[i]));
  }
}

TEST_F(FetchTest, AbandonsAnAttemptThatReceivesNothing) {
  Arrivals arrivals;
  TestServer server([&](ServerConn& c) {
    arrivals.note();
    // Accepts the request and never answers, so no byte ever arrives and only the stall time-out
    // can end the attempt.
    c.waitForClose();
  });
  Options o = options(server.url("/silent"), dir / "silent");
  o.StallTimeout = 200ms;  // ticks every 50 ms
  o.MaxRetries = 1;
  auto r = Fetch(ctx, o);
  ASSERT_FALSE(r);
  // The cause stays recognisable inside the final error, behind the added "failed after 2
  // attempts" text.
  EXPECT_TRUE(is(r.error(), errStalled));
  EXPECT_EQ(r.error().message(), "download failed after 2 attempts: transfer stalled: no progress within stall timeout");
  auto retries = log.with("retrying download");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_THAT(retries[0], HasSubstr("reason=stalled"));

  // The first tick counts as progress, so the attempt lasts at least the time-out plus one
  // tick. (How much longer is the machine's business: a busy one is slower.)
  auto times = arrivals.times();
  ASSERT_EQ(times.size(), 2u);
  // The 10 ms taken off are the back-off between the attempts. What remains should be 200 + 50 =
  // 250 ms; the bound of 240 leaves 10 ms for the first arrival being noted a little after the
  // attempt began.
  EXPECT_GE(times[1] - times[0] - 10ms, 240ms);
}

// A transfer broken off by a reset or by silence carries on from where the file ends.
TEST_F(FetchTest, ResumesAnInterruptedTransferByteForByte) {
  // The 13 extra bytes keep the size off any round block boundary. The first answer stops after
  // half, 1048582 of 2097165 bytes.
  const std::string data = pattern(2 * 1024 * 1024 + 13);
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled mid-body" : "reset mid-body");
    TestServer server([&](ServerConn& c) {
      // The request being answered is already counted, so the first one sees a size of 1 and falls
      // through to the broken answer.
      if (server.requests().size() > 1) return serveWithRanges(c, data);
      c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n{}\r\n\r\n", data.size(),
                          kTag));
      c.write(std::string_view(data).substr(0, data.size() / 2));
      if (stall) return c.waitForClose();
      // Gives the client time to read: a reset can throw away data that has arrived but has not
      // been read, and the offset below must be greater than zero.
      std::this_thread::sleep_for(50ms);
      c.reset();
    });
    Options o = options(server.url("/big.bin"), dir / (stall ? "stalled.bin" : "reset.bin"));
    // Silence has to be noticed soon here; with the fixture's 30 seconds this round would only
    // wait longer. The reset round needs no time-out.
    if (stall) o.StallTimeout = 2s;
    auto r = Fetch(ctx, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(readFile(r->Path) == data);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The retry names the version its partial data came from, quotes included, so a server holding
    // another version would send the whole file instead of a range.
    EXPECT_EQ(seen[1].headers.get("If-Range"), "\"1\"");
    std::string range = seen[1].headers.get("Range");
    ASSERT_THAT(range, ::testing::StartsWith("bytes="));
    size_t from = std::stoul(range.substr(6));
    // How much was stored before the break varies from run to run, so the offset is only bounded:
    // something was kept, and no more is claimed than the server had sent.
    EXPECT_GT(from, 0u);
    EXPECT_LE(from, data.size() / 2);
  }
}

// A server that answers a range request with the whole file, or with another range: the
// file starts over instead of growing a second copy.
TEST_F(FetchTest, StartsOverWhenTheRangeIsNotHonoured) {
  const std::string data = pattern(500000);
  struct Case {
    std::string name;
    std::function<void(ServerConn&)> answerToRange;
  };
  const Case cases[] = {
      {"whole file", [&](ServerConn& c) { c.respond(200, data); }},
      {"range from zero",
       [&](ServerConn& c) {
         // A request without a Range gets an ordinary whole answer, so a client that drops its
         // partial data and asks afresh can finish.
         if (c.request.headers.has("Range")) {
           c.respond(206, data, {fmt::format("Content-Range: bytes 0-{}/{}", data.size() - 1, data.size())});
         } else {
           c.respond(200, data);
         }
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer server([&](ServerConn& c) {
      // Breaks off after at most 166666 of the 500000 bytes, so the next request has partial data
      // to offer.
      if (server.requests().size() == 1) return breakOff(c, data, data.size() / 3);
      tc.answerToRange(c);
    });
    auto r = Fetch(ctx, options(server.url("/f.bin"), dir / ("restart-" + tc.name)));
    ASSERT_TRUE(r) << r.error().message();
    // Checked apart from the content because it names the likely mistake: adding the whole answer
    // to 166666 stored bytes would give 666666.
    EXPECT_EQ(readFile(r->Path).size(), data.size());
    EXPECT_TRUE(readFile(r->Path) == data);
  }
}

TEST_F(FetchTest, DecilesAreLoggedOncePerCallAcrossRetries) {
  const std::string data = pattern(1000000);
  TestServer server([&](ServerConn& c) {
    // The test of empty() has to come first, since back() on an empty vector is undefined. 550000
    // of 1000000 bytes are 55 %, which is recorded as the tenth below, 50.
    if (server.requests().size() == 1) {
      // The reset comes once a tick has seen the 55 %, however long that takes on this machine.
      return breakOff(c, data, data.size() * 55 / 100, [&] { return !log.with("download progress").empty() &&
                                                                   log.percents().back() == 50; });
    }
    serveWithRanges(c, data);
  });
  Options o = options(server.url("/d.bin"), dir / "d.bin");
  auto r = Fetch(ctx, o);
  ASSERT_TRUE(r) << r.error().message();
  // The second attempt goes on with 60 and does not repeat 0 to 50: what has been recorded is
  // remembered for the whole call, not for one attempt.
  EXPECT_THAT(log.percents(), ElementsAre(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100));
  // The first attempt logged its deciles before it failed.
  auto lines = log.lines();
  auto retry = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("INFO retrying download"); });
  ASSERT_NE(retry, lines.end());
  // The tick that recorded 50 may have seen anything from 500000 bytes up to the 550000 sent, so
  // the pattern allows 500000 to 559999.
  EXPECT_THAT(*std::prev(retry), ::testing::MatchesRegex("INFO download progress percent=50 bytes=5[0-5][0-9]{4} "
                                                          "size=1000000"));
  EXPECT_THAT(*retry, HasSubstr("reason=\"transport error\""));
}

TEST_F(FetchTest, BearerNeverLeavesItsHostEvenWhenResuming) {
  const std::string data = pattern(400000);
  // Declared before `backend`, whose handler asks it for its URL, and so destroyed after it. The
  // two servers stand for two hosts: the one the credential is meant for and the one it is
  // redirected to.
  TestServer files([&](ServerConn& c) {
    if (c.request.target != "/blob") {
      c.respond(404, "");
      return;
    }
    if (files.requests().size() == 1) return breakOff(c, data, 100000);
    serveWithRanges(c, data);
  });
  TestServer backend([&](ServerConn& c) { c.respond(302, "", {"Location: " + files.url("/blob")}); });
  // The destination is a directory, so the file's name has to come from the answer; after the
  // redirect that is "blob".
  Options o = options(backend.url("/machine/v1/packages/kdr-agent/download"), dir.path());
  o.Header["Authorization"] = {"Bearer secret-credential"};
  auto r = Fetch(ctx, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Filename, "blob");
  EXPECT_TRUE(readFile(r->Path) == data);
  // Each pass starts again at the original URL and follows the redirect anew, so both servers
  // count three requests and the credential is presented to the first one each time.
  ASSERT_EQ(backend.requests().size(), 3u);  // first pass, retry after the reset, range pass
  for (const auto& req : backend.requests()) EXPECT_EQ(req.headers.get("Authorization"), "Bearer secret-credential");
  ASSERT_EQ(files.requests().size(), 3u);
  for (const auto& req : files.requests()) EXPECT_FALSE(req.headers.has("Authorization")) << req.target;
  EXPECT_TRUE(files.requests().back().headers.has("Range"));
}

// A back-off of an hour: only the cancellation can end it within the test's time limit.
TEST_F(FetchTest, CancellingDuringTheBackoffStopsAtOnce) {
  TestServer server([](ServerConn& c) { c.respond(503, ""); });
  Options o = options(server.url("/f"), dir / "f");
  o.Backoff = 1h;
  // Waits for the retry record, which shows that the first attempt is over, and a little longer so
  // that the cancellation falls into the wait itself.
  std::thread canceller([&] {
    while (log.with("retrying download").empty()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto r = Fetch(ctx, o);
  // Joined before any assertion: returning with a thread that is still joinable would end the
  // whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download cancelled: context canceled");
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  // A second request would mean that the wait ended in a new attempt instead of stopping the
  // download.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(FetchTest, CancellingDuringAnAttemptStopsTheTransfer) {
  TestServer server([](ServerConn& c) {
    // Promises 1000000 bytes, sends 5 and falls silent. The stall time-out is 30 seconds, so the
    // cancellation at 150 ms comes first.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nstart");
    c.waitForClose();
  });
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    ctx.cancel();
  });
  auto r = Fetch(ctx, options(server.url("/f"), dir / "f"));
  canceller.join();
  ASSERT_FALSE(r);
  // The same words as for a cancelled wait: a cancellation is not counted as a failed attempt and
  // is not retried.
  EXPECT_EQ(r.error().message(), "download cancelled: context canceled");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(FetchTest, FailuresOfTheClientAreRetried) {
  // The name ".." leaves nothing to call the file once it is reduced to a single component. It
  // matters only in the second case, whose destination is a directory.
  TestServer server([](ServerConn& c) { c.respond(200, "x", {"Content-Disposition: attachment; filename=\"..\""}); });
  const std::pair<Options, std::string> cases[] = {
      {options("not-a-url", dir / "x"), "download failed after 2 attempts: building download request: parse "},
      {options(server.url("/"), dir.path()), "download failed after 2 attempts: no usable file name in \"..\""},
  };
  // Takes each case by value, because the logger and the number of retries are changed before the
  // call.
  for (auto [o, want] : cases) {
    CaptureLogger caseLog;
    o.Logger = &caseLog;
    o.MaxRetries = 1;
    auto r = Fetch(ctx, o);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(want));
    ASSERT_EQ(caseLog.with("retrying download").size(), 1u);
    // An address that cannot be parsed and an unusable name are put under the same reason as a
    // broken connection, and use up retries like one.
    EXPECT_THAT(caseLog.with("retrying download")[0], HasSubstr("reason=\"transport error\""));
  }
}

TEST_F(FetchTest, UnknownSizeLogsNoProgress) {
  TestServer server([](ServerConn& c) {
    // A chunk of 5 bytes and the closing chunk of 0. Without a Content-Length there is no total,
    // so no percentage can be worked out.
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  });
  auto r = Fetch(ctx, options(server.url("/stream"), dir / "stream"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(r->Path), "hello");
  EXPECT_TRUE(log.with("download progress").empty());
  EXPECT_EQ(log.with("download complete").size(), 1u);
}

// A display is told where the transfer stands on the ticks and once at the end; the records
// are logged all the same.
TEST_F(FetchTest, ADisplayFollowsTheTransferBesideTheRecords) {
  const std::string data = pattern(200000);
  // Set by the display callback and read by the server's handler, which holds back the second half
  // until then.
  std::atomic<bool> sawMiddle{false};
  TestServer server([&](ServerConn& c) {
    if (c.request.target == "/unsized") {
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
      return;
    }
    // Half now, the rest once the display has seen the middle.
    c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", data.size()));
    c.write(std::string_view(data).substr(0, data.size() / 2));
    awaitClient([&] { return sawMiddle.load(); });
    c.write(std::string_view(data).substr(data.size() / 2));
  });
  // A size of -1 means that the server named none. The display still gets the byte count, while no
  // percent records are written.
  struct Case {
    std::string path;
    std::int64_t bytes, size;
    std::vector<int> percents;
  } cases[] = {
      {"/sized", 200000, 200000, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"/unsized", 3, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CaptureLogger caseLog;
    std::vector<Progress> shown;
    Options o = options(server.url(c.path), dir / c.path.substr(1));
    o.Logger = &caseLog;
    o.ShowProgress = [&](const Progress& p) {
      shown.push_back(p);
      // For /sized this is 100000, exactly what the server has sent when it pauses, so equality is
      // enough. For /unsized, -1 / 2 is 0 and the flag may be set as well; /sized runs first and
      // is not affected.
      if (p.Bytes == c.size / 2) sawMiddle = true;
    };
    ::testing::internal::CaptureStderr();
    auto r = Fetch(ctx, o);
    // With a display set, Fetch itself must write nothing to the terminal, where it would break up
    // what the display draws.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(shown.empty());
    // The last call reports the finished transfer: 200000 of 200000 bytes, or 3 bytes of an
    // unknown size.
    EXPECT_EQ(shown.back().Bytes, c.bytes);
    EXPECT_EQ(shown.back().Size, c.size);
    EXPECT_EQ(caseLog.with("starting download").size(), 1u);
    EXPECT_EQ(caseLog.with("download complete").size(), 1u);
    EXPECT_EQ(caseLog.percents(), c.percents);
    if (c.size > 0) {
      EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const Progress& p) { return p.Bytes == c.size / 2; }));
    }
  }
}

// While it waits to try again, the display counts the wait down second by second.
TEST_F(FetchTest, ADisplayCountsDownTheWaitBeforeARetry) {
  TestServer server([&](ServerConn& c) {
    if (server.requests().size() == 1) {
      c.respond(503, "busy");
    } else {
      c.respond(200, "0123456789");
    }
  });
  std::vector<Progress> waits;
  Options o = options(server.url("/f"), dir / "f");
  // Just over a second, so that the countdown has two steps: 1.1 s left is shown as 2, and 0.1 s
  // left, a second later, as 1.
  o.Backoff = 1100ms;
  o.ShowProgress = [&](const Progress& p) {
    // A positive RetryIn marks a report about waiting; reports about the transfer itself are left
    // out here.
    if (p.RetryIn > 0ns) waits.push_back(p);
  };
  auto r = Fetch(ctx, o);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::int64_t> seconds;
  for (const auto& p : waits) {
    EXPECT_EQ(p.Retry, 1);
    EXPECT_EQ(p.MaxRetries, 5);
    EXPECT_EQ(p.Reason, "HTTP 503");
    seconds.push_back(std::chrono::ceil<std::chrono::seconds>(p.RetryIn).count());
  }
  EXPECT_THAT(seconds, ElementsAre(2, 1));
}

// Against a real static file server: ranges, complete and over-long local files, names.
class FetchFromNginx : public FetchTest {
 protected:
  // Runs once for the whole suite. The tests share this server and its files, so they may read www
  // but must not change it.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    // Picked before the configuration is written, because the listen line and the start of nginx
    // both need it.
    port_ = http::testing::freePort();
    std::filesystem::create_directories(*root_ / "www/files");
    std::filesystem::create_directories(*root_ / "www/cd");
    std::filesystem::create_directories(*root_ / "www/cd-bad");
    writeFile(*root_ / "www/files/kdr-agent_1.0_amd64.deb", pattern(700000));
    writeFile(*root_ / "www/cd/download", pattern(1000));
    writeFile(*root_ / "www/cd-bad/download", pattern(10));
    writeFile(*root_ / "www/files/big.bin", pattern(20 << 20));
    // Doubled braces are literal ones for fmt; only {port} and {root} are filled in.
    nginx_ = new http::testing::Nginx(*root_ / "nginx", fmt::format(R"(
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location /cd/ {{ add_header Content-Disposition 'attachment; filename="kdr-agent_2.0_aarch64.deb"'; }}
    location /cd-bad/ {{ add_header Content-Disposition 'attachment; filename="../"'; }}
    location = /latest {{ return 302 /files/kdr-agent_1.0_amd64.deb; }}
  }})", fmt::arg("port", port_), fmt::arg("root", *root_ / "www")), {port_});
  }
  static void TearDownTestSuite() {
    // The server goes first, since its own directory and the files it serves lie under root_.
    delete nginx_;
    delete root_;
  }
  static std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  static std::string served(std::string_view path) { return readFile(*root_ / "www" + std::string(path)); }

  static inline TempDir* root_;
  static inline std::uint16_t port_;
  static inline http::testing::Nginx* nginx_;
};

// The version nginx named the file with, as the first download recorded it.
std::string recordedVersion(const std::string& path) {
  char value[256];
  // The value comes without a closing zero, so its length is taken from the result. A missing
  // attribute, or one longer than the 256 bytes, gives -1 and thus an empty string.
  ssize_t n = ::getxattr(path.c_str(), "user.kdr-install.validator", value, sizeof value);
  return n > 0 ? std::string(value, static_cast<size_t>(n)) : std::string();
}

TEST_F(FetchFromNginx, ResumesPartialDataOfTheSameVersion) {
  const std::string data = served("/files/kdr-agent_1.0_amd64.deb");
  // This download only serves to learn the version nginx gives the file; the tests below plant it
  // on files of their own.
  ASSERT_TRUE(Fetch(ctx, options(url("/files/kdr-agent_1.0_amd64.deb"), dir / "first.deb")));
  std::string version = recordedVersion(dir / "first.deb");
  ASSERT_THAT(version, ::testing::StartsWith("\""));

  // Partial data whose bytes differ from the server's: only a resumed transfer keeps them.
  const std::string partial(500000, 'P');
  // Partial data lies beside the destination under its name plus ".part", with the version in the
  // same attribute a finished file has.
  writeFile(dir / "partial.deb.part", partial);
  ASSERT_EQ(::setxattr((dir / "partial.deb.part").c_str(), "user.kdr-install.validator", version.data(),
                       version.size(), 0),
            0);
  auto r = Fetch(ctx, options(url("/files/kdr-agent_1.0_amd64.deb"), dir / "partial.deb"));
  ASSERT_TRUE(r) << r.error().message();
  // 500000 planted bytes followed by the server's last 200000. A fresh start would have replaced
  // every P.
  EXPECT_TRUE(readFile(r->Path) == partial + data.substr(partial.size()));
  EXPECT_FALSE(std::filesystem::exists(dir / "partial.deb.part"));
}

// The file goes to the disk in stretches while it arrives: one of several stretches arrives
// whole, also when the transfer resumes in the middle of a stretch.
TEST_F(FetchFromNginx, AFileOfManyStretchesArrivesWholeAlsoWhenResumed) {
  const std::string data = served("/files/big.bin");
  auto whole = Fetch(ctx, options(url("/files/big.bin"), dir / "big.bin"));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(readFile(whole->Path) == data);

  std::string version = recordedVersion(dir / "big.bin");
  // 11546681 bytes, 12345 past a whole MiB, which leaves 9424839 of the 20971520 bytes to
  // transfer.
  const std::string partial((11 << 20) + 12345, 'P');
  writeFile(dir / "resumed.bin.part", partial);
  ASSERT_EQ(::setxattr((dir / "resumed.bin.part").c_str(), "user.kdr-install.validator", version.data(),
                       version.size(), 0),
            0);
  auto r = Fetch(ctx, options(url("/files/big.bin"), dir / "resumed.bin"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(readFile(r->Path) == partial + data.substr(partial.size()));
}

TEST_F(FetchFromNginx, KeepsACompleteFileOfTheSameVersionWithoutTransferringIt) {
  ASSERT_TRUE(Fetch(ctx, options(url("/files/kdr-agent_1.0_amd64.deb"), dir / "complete.deb")));
  // Same size and version as on the server but other bytes: only a transfer would change them.
  const std::string local(served("/files/kdr-agent_1.0_amd64.deb").size(), 'L');
  // Relies on the version attribute of the first download surviving this rewrite; without it the
  // file could not be confirmed and would be fetched again.
  writeFile(dir / "complete.deb", local);
  auto r = Fetch(ctx, options(url("/files/kdr-agent_1.0_amd64.deb"), dir / "complete.deb"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(readFile(dir / "complete.deb") == local);
  // One record for each call: the second also reports completion, though the bytes show that
  // nothing was transferred.
  EXPECT_EQ(log.with("download complete").size(), 2u);
}

// A file the server cannot confirm is downloaded again, whatever its size.
TEST_F(FetchFromNginx, ReplacesAFileItCannotConfirm) {
  const std::string data = served("/files/kdr-agent_1.0_amd64.deb");
  struct Case {
    std::string name, bytes, version;
  };
  // The first case is one byte longer than the served file, so a rewrite that failed to shorten it
  // would leave an x at the end. The others have the right size, which must not count as proof.
  const Case cases[] = {
      {"larger, no version", std::string(data.size() + 1, 'x'), ""},
      {"same size, no version", std::string(data.size(), 'x'), ""},
      {"same size, another version", std::string(data.size(), 'x'), "\"5f0e1a2b-aae60\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / c.name, c.bytes);
    if (!c.version.empty()) {
      ASSERT_EQ(::setxattr((dir / c.name).c_str(), "user.kdr-install.validator", c.version.data(), c.version.size(), 0),
                0);
    }
    auto r = Fetch(ctx, options(url("/files/kdr-agent_1.0_amd64.deb"), dir / c.name));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(readFile(dir / c.name) == data);
  }
}

TEST_F(FetchFromNginx, NamesTheFileInADirectory) {
  struct Case {
    std::string path, filename, content;
  };
  // The three sources of a name: the Content-Disposition header, the address a redirect led to,
  // and the path of the URL without its query.
  const Case cases[] = {
      {"/cd/download", "kdr-agent_2.0_aarch64.deb", "/cd/download"},
      {"/latest", "kdr-agent_1.0_amd64.deb", "/files/kdr-agent_1.0_amd64.deb"},
      {"/files/kdr-agent_1.0_amd64.deb?arch=amd64", "kdr-agent_1.0_amd64.deb", "/files/kdr-agent_1.0_amd64.deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A directory for each case, because the last two give the same name and the second of them
    // would otherwise find the file already there.
    TempDir into;
    auto r = Fetch(ctx, options(url(c.path), into.path()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Filename, c.filename);
    EXPECT_EQ(r->Path, into / c.filename);
    EXPECT_TRUE(readFile(r->Path) == served(c.content));
  }

  // A stale file in the directory from an earlier run is replaced like a file destination.
  TempDir into;
  const std::string data = served("/files/kdr-agent_1.0_amd64.deb");
  // The first 500000 bytes of the right file, but with no recorded version, so they cannot be
  // taken as a start to resume from.
  writeFile(into / "kdr-agent_1.0_amd64.deb", data.substr(0, 500000));
  auto r = Fetch(ctx, options(url("/latest"), into.path()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(readFile(r->Path) == data);

  Options bad = options(url("/cd-bad/download"), into.path());
  // Such a refusal is retried like other client failures; one retry keeps the test short.
  bad.MaxRetries = 1;
  auto refused = Fetch(ctx, bad);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("no usable file name in \"../\""));
}

}  // namespace
}  // namespace kdr::download
