/*
 * Runs the RustDesk setup and the ID search against a fake system that logs its calls. ScriptedIDs
 * supplies the answers and Pauses notes the requested waits, so call counts and waits can be
 * compared exactly. One test uses the real clock instead.
 */
#include "internal/machine/rustdesk.h"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"

namespace kdr::machine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Answers GetRustdeskID from a script, one answer per call; the last answer repeats.
struct ScriptedIDs : sys::FakeSystem {
  // Needs at least one entry before the first query, since front() on an empty deque is undefined.
  std::deque<Result<std::string>> answers;
  Result<std::string> GetRustdeskID() override {
    calls.push_back("GetRustdeskID");
    Result<std::string> a = answers.front();
    // Keeping the last entry lets a single blank answer stand for a service that never registers.
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
};

TEST(RustdeskConfig, SetsPasswordThenOptionsAndStopsAtTheFirstRefusal) {
  sys::FakeSystem fs;
  ASSERT_FALSE(EnsureRustdeskConfigured(fs, "s3cret"));
  EXPECT_THAT(fs.calls, ElementsAre("SetRustdeskPassword", "SetRustdeskOption verification-method use-permanent-password",
                                    "SetRustdeskOption approve-mode password"));
  EXPECT_EQ(fs.rustdeskPassword, "s3cret");

  // The refusal hits the first step, so the call log must show no option being set.
  sys::FakeSystem refusing;
  refusing.failOn("SetRustdeskPassword", "rustdesk --password did not confirm success");
  Error err = EnsureRustdeskConfigured(refusing, "s3cret");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "rustdesk --password did not confirm success");
  EXPECT_THAT(refusing.calls, ElementsAre("SetRustdeskPassword"));
}

// The waits are recorded rather than timed: a loaded machine makes clocks lie.
struct Pauses {
  std::vector<std::chrono::nanoseconds> seen;
  // The returned function holds a pointer to this object, which must therefore outlive the search
  // using it.
  Pause record() {
    return [this](std::chrono::nanoseconds d) { seen.push_back(d); };
  }
};

TEST(RustdeskID, ArrivesOnTheThirdAttemptWithoutSurroundingSpace) {
  ScriptedIDs fs;
  // An empty answer and one of white space both count as blank. Three queries have two gaps, hence
  // two waits; the spaces inside the ID survive the trimming.
  fs.answers = {std::string(""), std::string(" \n"), std::string("\n123 456 789\n")};
  Pauses p;
  auto id = captureRustdeskID(fs, 15, 20ms, p.record());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "123 456 789");
  EXPECT_EQ(fs.calls.size(), 3u);
  EXPECT_THAT(p.seen, ElementsAre(20ms, 20ms));
}

TEST(RustdeskID, NeverArrivingNamesAttemptsAndTotalWait) {
  ScriptedIDs fs;
  fs.answers = {std::string("")};
  Pauses p;
  auto id = captureRustdeskID(fs, 15, 2ms, p.record());
  ASSERT_FALSE(id);
  // The reported time is the interval times the attempts: 15 x 2ms = 30ms.
  EXPECT_EQ(id.error().message(), "rustdesk did not report an access ID after 15 attempts (30ms)");
  EXPECT_EQ(fs.calls.size(), 15u);
  EXPECT_EQ(p.seen, std::vector<std::chrono::nanoseconds>(14, 2ms));  // none after the last attempt
}

// The stage's own wait, without a pause given, really sleeps between queries.
TEST(RustdeskID, StageWaitsTwoSecondsBetweenQueries) {
  ScriptedIDs fs;
  fs.answers = {std::string(""), std::string("987654321")};
  auto start = std::chrono::steady_clock::now();
  auto id = CaptureRustdeskID(fs);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "987654321");
  // One blank answer means one wait of 2 seconds. Only the lower bound is checked, as a busy
  // machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

// The stage shows the wait on the console: it passes its own way of waiting.
TEST(RustdeskID, WaitsTheWayItIsGiven) {
  ScriptedIDs fs;
  fs.answers = {std::string(""), std::string(""), std::string("987654321")};
  Pauses p;
  auto id = CaptureRustdeskID(fs, p.record());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "987654321");
  // The 2 seconds come from CaptureRustdeskID itself; the test supplies only the way of waiting.
  EXPECT_THAT(p.seen, ElementsAre(2s, 2s));
}

TEST(RustdeskID, FailingQueryEndsTheSearchAtOnce) {
  ScriptedIDs fs;
  Error boom = Error::New("rustdesk --get-id: exit status 1: ");
  fs.answers = {fail(boom)};
  Pauses p;
  auto id = captureRustdeskID(fs, 15, 1s, p.record());
  ASSERT_FALSE(id);
  // The caller receives the query's own error, not the message about used-up attempts.
  EXPECT_TRUE(id.error().same(boom));
  EXPECT_EQ(fs.calls.size(), 1u);
  EXPECT_TRUE(p.seen.empty());
}

}  // namespace
}  // namespace kdr::machine
