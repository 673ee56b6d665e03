// The installer's network code against servers that misbehave on purpose: each mode of the
// hostile server is one row, with the error it must end in or the exact bytes on disk.
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/download/fetch.h"
#include "tests/support/nginx_server.h"
#include "internal/enroll/client.h"
#include "tests/hostile/hostile_server.h"

namespace kdr::hostile {
namespace {

using http::testing::readFile;
using http::testing::TempDir;
using http::testing::writeFile;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class NullLogger : public download::Logger {
 public:
  void Info(std::string_view, const std::vector<download::Attr>&) override {}
};

// Counts the attempts abandoned for want of data ("retrying download reason=stalled").
class StallCounter : public download::Logger {
 public:
  void Info(std::string_view msg, const std::vector<download::Attr>& attrs) override {
    if (msg != "retrying download") return;
    for (const auto& a : attrs) {
      const auto* reason = std::get_if<std::string>(&a.value);
      if (a.key == "reason" && reason && *reason == "stalled") ++stalls;
    }
  }
  std::atomic<int> stalls{0};
};

// A file left at the destination by an earlier run, with the version recorded beside it.
struct Stale {
  std::string bytes;
  std::string validator;  // "" for none
};

struct Case {
  std::string name;
  Mode mode;
  bool tls = false;
  // What runs against the server: an enrolment poll, or a download into "agent".
  enum { Poll, Download } call = Download;
  std::optional<Stale> stale;
  std::string wantError;  // a part of the error, "{base}" standing for the server's URL; empty: success
  std::string wantFile;   // the exact bytes at the destination after a download
};

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir_ = new TempDir();
    certs_ = http::testing::makeCertificates(certDir_->path());
  }
  static void TearDownTestSuite() { delete certDir_; }

  // The limits of a poll: short for a row that runs into one on purpose (a silent server), so
  // that it ends soon; the client's own for every other row, which a slow handshake on a busy,
  // emulated machine must never run into.
  static http::Options limits(bool provoked) {
    http::Options o;
    o.caFile = certs_.caFile;
    if (provoked) {
      o.connectTimeout = 300ms;
      o.headerTimeout = 300ms;
      o.readTimeout = 300ms;
    }
    return o;
  }

  Error poll(const std::string& base, bool provoked) {
    auto client = enroll::NewClient(base, limits(provoked));
    if (!client) return client.error();
    auto r = client->EnrolPoll(ctx, "m");
    return r ? Error() : r.error();
  }

  // With Fetch's own stall time-out: no download row waits for one, and a busy machine's
  // pauses must not count as faults the row did not make.
  Error download(const std::string& url, const std::string& dest) {
    download::Options o;
    o.URL = url;
    o.Dest = dest;
    o.Logger = &log;
    o.Backoff = 1ms;
    o.MaxRetries = 2;
    auto r = download::Fetch(ctx, o);
    return r ? Error() : r.error();
  }

  static inline TempDir* certDir_;
  static inline http::testing::Certificates certs_;
  TempDir dir;
  NullLogger log;
  Context ctx;
};

TEST_F(Hostile, EachModeEndsInAnErrorOrTheExactFile) {
  const std::string tooLarge = "header block, chunk header or trailer larger than 64 KiB";
  const Case cases[] = {
      {"silent after accept", Mode::Silent, false, Case::Poll, {},
       "calling enrol-poll endpoint: GET \"{base}/machine/v1/enrol-poll?machine_id=m\": reading response: timed out "
       "after 300ms",
       ""},
      {"silent during the TLS handshake", Mode::Silent, true, Case::Poll, {},
       "calling enrol-poll endpoint: GET \"{base}/machine/v1/enrol-poll?machine_id=m\": TLS handshake with "
       "localhost:",
       ""},
      {"endless chunk extension", Mode::EndlessChunkExtension, false, Case::Download, {}, tooLarge, ""},
      {"endless trailer", Mode::EndlessTrailer, false, Case::Poll, {}, tooLarge, ""},
      {"huge body to an enrolment call", Mode::HugeBody, false, Case::Poll, {},
       "reading enrol-poll response: answer body larger than 1048576 bytes", ""},
      {"short 206", Mode::Short206, false, Case::Download, {}, "", kNewFile},
      {"200 to a ranged request", Mode::WholeToRange, false, Case::Download, {}, "", kNewFile},
      {"file changed between attempts", Mode::ChangedBetween, false, Case::Download, {}, "", kNewFile},
      {"shorter stale file", Mode::StaticFile, false, Case::Download, Stale{"OLD-AGENT-v1-", ""}, "", kNewFile},
      {"same-size stale file", Mode::StaticFile, false, Case::Download, Stale{kOldFile, ""}, "", kNewFile},
      {"same-size file of another version", Mode::StaticFile, false, Case::Download, Stale{kOldFile, kOldTag}, "",
       kNewFile},
      {"larger stale file", Mode::StaticFile, false, Case::Download, Stale{kOldFile + "-AND-MORE", ""}, "", kNewFile},
      {"complete file of the same version", Mode::StaticFile, false, Case::Download,
       Stale{std::string(kNewFile.size(), 'L'), kNewTag}, "", std::string(kNewFile.size(), 'L')},
      // A 416 that names no version says nothing about the file in place.
      {"same-size file of another version, server without ETags", Mode::NoValidators, false, Case::Download,
       Stale{kOldFile, kOldTag}, "", kNewFile},
      {"same-size file, server without ETags", Mode::NoValidators, false, Case::Download, Stale{kOldFile, ""}, "",
       kNewFile},
      {"broken off, then 416 to the rest", Mode::BrokenThen416, false, Case::Download, {}, "", kBigFile},
      {"TLS cut without close_notify", Mode::TlsCut, true, Case::Poll, {},
       "reading body: connection closed without a TLS close_notify", ""},
      {"TLS ended with close_notify", Mode::TlsClose, true, Case::Poll, {}, "", ""},
      {"https to http redirect", Mode::RedirectToHttp, true, Case::Poll, {},
       "refusing redirect to \"http://192.0.2.10/machine/v1/enrol-poll?machine_id=m\": the answer would travel in "
       "clear, so it must use https (plain http is accepted only for a loopback host)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handshake row needs a server that never speaks TLS: a plain one behind an https URL.
    bool serverTls = c.tls && c.mode != Mode::Silent;
    HostileServer server(c.mode, serverTls ? certs_.certFile : "", serverTls ? certs_.keyFile : "");
    std::string base = server.url("/");
    if (c.tls && !serverTls) base = "https://localhost:" + base.substr(base.rfind(':') + 1);
    base.pop_back();

    Error err;
    std::string dest = dir / (c.name + "/agent");
    if (c.call == Case::Poll) {
      err = poll(base, c.mode == Mode::Silent);
    } else {
      std::filesystem::create_directories(dir / c.name);
      if (c.stale) {
        writeFile(dest, c.stale->bytes);
        if (!c.stale->validator.empty()) {
          ASSERT_EQ(::setxattr(dest.c_str(), "user.kdr-install.validator", c.stale->validator.data(),
                               c.stale->validator.size(), 0),
                    0);
        }
      }
      err = download(base + "/machine/v1/mesh-agent", dest);
    }
    // No row is timed: a silent server's row ends by its limit and says so, every other row by
    // what the server did.
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), HasSubstr(fmt::format(fmt::runtime(c.wantError), fmt::arg("base", base))));
      if (c.mode == Mode::Silent) {
        EXPECT_THAT(err.message(), HasSubstr("timed out after 300ms"));
      }
    }
    if (c.call == Case::Download) {
      std::string got = readFile(dest);
      EXPECT_EQ(got.size(), c.wantFile.size());
      EXPECT_TRUE(got == c.wantFile) << got.substr(0, 64);
      if (!err) {
        EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
      }
    }
  }
}

// Cancellation ends any wait, however long the limits are: with the client's own (30 and 60 s),
// anything else that ended the call would not say it was cancelled.
TEST_F(Hostile, CancellationEndsAWaitForAnAnswer) {
  HostileServer server(Mode::Silent);
  auto client = enroll::NewClient(server.url("/"));
  ASSERT_TRUE(client);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto r = client->EnrolPoll(ctx, "m");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
}

// Many downloads of one file through resets at random offsets and bursts of 5xx answers:
// every one ends, every file is byte for byte the server's, and no fault is waited out: each
// is seen for what it is at once, never by the stall time-out (Fetch's own 30 s, which a busy
// machine's pauses do not reach). Each download meets at most eight faults: the back-off
// doubles with every retry, and more would only make it long.
TEST(FaultRun, FiftyDownloadsGiveFiftyIdenticalFiles) {
  std::string file(300 * 1024, '\0');
  std::mt19937 fill(7);
  for (char& b : file) b = static_cast<char>(fill());
  const unsigned seed = std::random_device()();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  std::mutex mu;
  int burst = 0;
  int requests = 0;
  int faults = 0;  // in the current download

  http::testing::TestServer server([&](ServerConn& c) {
    size_t from = 0, cut = 0;
    bool fail = false;
    {
      std::lock_guard lock(mu);
      ++requests;
      if (burst == 0 && rng() % 8 == 0) burst = 1 + static_cast<int>(rng() % 3);
      fail = burst > 0;
      if (fail) --burst;
      std::string range = c.request.headers.get("Range");
      if (range.starts_with("bytes=")) from = std::stoul(range.substr(6));
      cut = rng() % 2 ? from + rng() % (file.size() - from + 1) : file.size();
      if (faults == 8) {
        fail = false;
        cut = file.size();
      } else if (fail || cut < file.size()) {
        ++faults;
      }
    }
    if (fail) return (void)c.respond(503, "busy");
    std::string head;
    if (from > 0 && from < file.size()) {
      head = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n",
                         from, file.size() - 1, file.size(), file.size() - from);
    } else {
      from = 0;
      head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n", file.size());
    }
    c.write(head + "ETag: \"same\"\r\nConnection: close\r\n\r\n");
    c.write(std::string_view(file).substr(from, std::max(cut, from) - from));
    if (cut < file.size()) c.reset();
  });

  TempDir dir;
  StallCounter log;
  Context ctx;
  auto nextDownload = [&] {
    std::lock_guard lock(mu);
    faults = 0;
    return requests;
  };
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    download::Options o;
    o.URL = server.url("/file.bin");
    o.Dest = dir / fmt::format("copy-{}.bin", i);
    o.Logger = &log;
    o.Backoff = 1ms;
    o.MaxRetries = 40;
    const int before = nextDownload();
    auto r = download::Fetch(ctx, o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(readFile(r->Path) == file);
    std::lock_guard lock(mu);
    EXPECT_EQ(log.stalls, 0) << requests - before << " requests, " << faults << " faults";
  }
}

}  // namespace
}  // namespace kdr::hostile
