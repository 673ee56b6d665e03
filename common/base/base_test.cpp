#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/text.h"

namespace kdr {
namespace {

struct CodeError {
  int Code;
};

TEST(Error, WrappingKeepsIdentityAndPayload) {
  const Error sentinel = Error::New("no mesh");
  Error typed = Error::Typed(CodeError{404}, "server returned HTTP status 404");
  Error wrapped = errorf("downloading {}: {}", "agent", errorf("step: {}", typed));
  EXPECT_EQ(wrapped.message(), "downloading agent: step: server returned HTTP status 404");
  ASSERT_NE(as<CodeError>(wrapped), nullptr);
  EXPECT_EQ(as<CodeError>(wrapped)->Code, 404);
  EXPECT_FALSE(is(wrapped, sentinel));
  EXPECT_TRUE(is(errorf("x: {}", sentinel), sentinel));
  // Same text is not the same error.
  EXPECT_FALSE(is(Error::New("no mesh"), sentinel));
  EXPECT_FALSE(Error());
  EXPECT_EQ(as<CodeError>(Error::New("plain")), nullptr);
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"héllo ☺", "\"héllo ☺\""},
      {"\u00a0\u200b", R"("\u00a0\u200b")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, EscapeControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"123456", "123456"},
      {"Pr\u00fcfstand \\ \"7\"", "Pr\u00fcfstand \\ \"7\""},  // printable text stays as it is
      {"\x1b]0;owned\x07\x1b[2J", R"(\x1b]0;owned\x07\x1b[2J)"},
      {"a\nb\rc\td", R"(a\x0ab\x0dc\x09d)"},
      {std::string("\0\x7f", 2), R"(\x00\x7f)"},
      {"\u009b31m", R"(\u009b31m)"},  // C1 CSI, encoded as UTF-8
      {"\x9b" "31m\xff", R"(\x9b31m\xff)"},   // the same byte alone is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
}

TEST(Text, DurationText) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},         {30s, "30s"},       {90s, "1m30s"},        {500ms, "500ms"},
      {1500ms, "1.5s"},   {2h, "2h0m0s"},     {nanoseconds(1), "1ns"}, {microseconds(2), "2µs"},
      {-30s, "-30s"},     {3723s, "1h2m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want);
}

TEST(Text, ReadableDuration) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0 s"},           {999ms, "0 s"},          {6s, "6 s"},           {59s, "59 s"},
      {60s, "1 min 0 s"},    {65s, "1 min 5 s"},      {3599s, "59 min 59 s"}, {3600s, "1 h 0 min"},
      {3723s, "1 h 2 min"},  {-5s, "0 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(readableDuration(c.d), c.want) << durationText(c.d);
}

TEST(Context, CancelWakesSleepAndRunsCallbacks) {
  Context ctx;
  auto child = Context::withCancel(ctx);
  int calls = 0;
  child->onCancel([&] { ++calls; });
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.cancel();
  });
  // An hour: only the cancellation can end the sleep within the test's time limit.
  EXPECT_FALSE(child->sleepFor(std::chrono::hours(1)));
  t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(is(child->err(), ErrCanceled));
  EXPECT_TRUE(Context().sleepFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace kdr
