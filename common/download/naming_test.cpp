/*
 * Checks the helpers around a download: how its file is named, how long retries wait, how failures
 * are worded and how log records look. The tests for these are mostly tables of input and expected
 * result that print the input when a case fails, so a new case is usually one more row. The last
 * two tests produce real output, one through a temporary file and one through the process-wide
 * logger, whose settings must be put back afterwards.
 */
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "common/download/fetch.h"
#include "common/download/filename.h"
#include "common/download/logger.h"
#include "common/download/retry.h"

namespace kdr::download {
namespace {

using namespace std::chrono_literals;

// The last rows fix the fallbacks: filename* wins over filename when its charset is accepted,
// loses when it is ISO-8859-1, and a value without either parameter gives an empty string, not an
// error.
TEST(DispositionFilename, ReadsQuotedPlainAndExtendedForms) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(attachment; filename="kdr-agent_1.2.3_amd64.deb")", "kdr-agent_1.2.3_amd64.deb"},
      {"attachment; filename=plain.deb", "plain.deb"},
      {"attachment;filename=nospace.deb;size=3", "nospace.deb"},
      {R"(attachment; filename="with \"quote\".deb")", R"(with "quote".deb)"},
      {R"(attachment; filename="a;b.deb"; x=1)", "a;b.deb"},
      {"attachment; FILENAME=Upper.deb", "Upper.deb"},
      {R"(attachment; filename="fallback.deb"; filename*=UTF-8''caf%C3%A9.deb)", "café.deb"},
      {"attachment; filename*=ISO-8859-1''x.deb; filename=ascii.deb", "ascii.deb"},
      {"attachment", ""},
      {"", ""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(dispositionFilename(value), want) << value;
}

// The query is cut off before the last element is taken. An encoded ".." comes back decoded as
// "..", so the result still has to pass usableFilename before it can name a file.
TEST(UrlFilename, TakesTheLastPathElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/files/agent.deb?sig=abc", "agent.deb"},
      {"https://h/files/with%20space.deb", "with space.deb"},
      {"https://h/files/dir/", "dir"},
      {"https://h/", "/"},
      {"https://h", "/"},
      {"https://h/files/%2E%2E", ".."},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(urlFilename(url), want) << url;
}

// Dots are resolved before the last element is taken: "a/./b/.." becomes "/a" and so gives "a". A
// name that merely starts with two dots, such as "..name", is an ordinary one.
TEST(UsableFilename, KeepsOnlyTheLastElementAndRefusesTheRest) {
  const std::pair<std::string, std::string> usable[] = {
      {"agent.deb", "agent.deb"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path/file.deb", "file.deb"},
      {"a/./b/..", "a"},
      {"..name", "..name"},
  };
  for (const auto& [name, want] : usable) {
    auto got = usableFilename(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
  }
  // The explicit length 3 keeps the NUL byte in the last name; without it the string would end
  // after "a" and be usable.
  for (std::string name : std::vector<std::string>{"", ".", "..", "/", "dir/", "../..", std::string("a\0b", 3)}) {
    auto got = usableFilename(name);
    ASSERT_FALSE(got) << name;
    EXPECT_NE(got.error().message().find("no usable file name"), std::string::npos);
  }
}

TEST(Backoff, DoublesUpToThirtySeconds) {
  struct Case {
    std::chrono::nanoseconds base;
    std::vector<std::chrono::nanoseconds> waits;
  };
  // With a base of 20 s the second wait would be 40 s and is cut to 30 s; a base of 40 s is cut
  // already at the first retry, where nothing is doubled.
  const Case cases[] = {
      {1s, {1s, 2s, 4s, 8s, 16s}},
      {20s, {20s, 30s, 30s, 30s, 30s}},
      {40s, {30s}},
      {10ms, {10ms, 20ms, 40ms, 80ms, 160ms}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_EQ(backoffFor(c.base, static_cast<int>(i) + 1), c.waits[i]) << "retry " << i + 1;
    }
  }
  // Far past where doubling would overflow a 64-bit count of nanoseconds.
  EXPECT_EQ(backoffFor(1s, 200), 30s);
  // The base is past the limit from the start, so it must be cut without being doubled even once.
  EXPECT_EQ(backoffFor(std::chrono::nanoseconds::max(), 2), 30s);
}

// The wrapped cases matter most: the kind must still be found when errorf has put more text around
// the cause.
TEST(ReasonString, NamesTheKindOfFailure) {
  EXPECT_EQ(reasonString(errStalled), "stalled");
  EXPECT_EQ(reasonString(errorf("attempt: {}", errStalled)), "stalled");
  EXPECT_EQ(reasonString(statusError(503)), "HTTP 503");
  EXPECT_EQ(reasonString(errorf("wrapped: {}", statusError(502))), "HTTP 502");
  EXPECT_EQ(reasonString(Error::New("connection refused")), "transport error");
  EXPECT_EQ(statusError(404).message(), "server returned HTTP status 404");
  EXPECT_EQ(errStalled.message(), "transfer stalled: no progress within stall timeout");
}

// Each expected text follows "INFO m ", so a row shows exactly how the value is written. A
// backslash or valid UTF-8 stays bare, while an invalid byte forces quotes and an escape.
TEST(LogRecord, QuotesValuesThatNeedIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/x?a", "k=https://h/x?a"},
      {"", "k=\"\""},
      {"two words", "k=\"two words\""},
      {"a=b", "k=\"a=b\""},
      {"say \"hi\"", R"(k="say \"hi\"")"},
      {"line\nbreak", R"(k="line\nbreak")"},
      {"tab\there", R"(k="tab\there")"},
      {"back\\slash", "k=back\\slash"},
      {"café", "k=café"},
      {"bad\xff", R"(k="bad\xff")"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(formatRecord("m", {{"k", value}}), "INFO m " + want) << value;
  }
  EXPECT_EQ(formatRecord("download progress", {{"percent", std::int64_t{40}}, {"bytes", std::int64_t{-7}}}),
            "INFO download progress percent=40 bytes=-7");
}

TEST(LogRecord, DefaultFormIsOneTimestampedLine) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  TextLogger logger(out);
  logger.Info("starting download", {{"url", "https://h/a.deb"}, {"dest", ""}});
  // The logger wrote through the same stream, so the position must go back to the start before
  // reading.
  std::rewind(out);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  std::string line(buf, n);
  // regex_match has to cover the whole text, so a second line or a missing newline fails too.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO starting download url=https://h/a\.deb dest=""\n)")))
      << line;
}

// The process-wide logger writes on standard error unless told not to, and gives every
// record to the observer (the run log).
TEST(LogRecord, DefaultLoggerFeedsTheObserverAndStandardErrorUnlessToldNot) {
  std::vector<std::string> observed;
  setRecordObserver([&](const std::string& record) { observed.push_back(record); });
  ::testing::internal::CaptureStderr();
  defaultLogger().Info("download complete", {{"path", "/a b"}});
  std::string onStderr = ::testing::internal::GetCapturedStderr();
  // From here until the setting is restored, the record should reach the observer alone.
  setRecordsOnStandardError(false);
  ::testing::internal::CaptureStderr();
  defaultLogger().Info("starting download", {{"url", "https://h/x"}});
  std::string quiet = ::testing::internal::GetCapturedStderr();
  setRecordsOnStandardError(true);
  // The observer holds a reference to the local vector, so it must be removed before this test
  // returns.
  setRecordObserver({});

  EXPECT_TRUE(onStderr.ends_with(" INFO download complete path=\"/a b\"\n")) << onStderr;
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(observed, (std::vector<std::string>{"INFO download complete path=\"/a b\"",
                                                "INFO starting download url=https://h/x"}));
}

}  // namespace
}  // namespace kdr::download
