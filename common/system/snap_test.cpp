#include "common/system/snap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_tools.h"

namespace kdr::sys {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using ::testing::ElementsAre;

struct Report {
  std::string what;
  std::chrono::seconds waited;
  bool over;
  bool operator==(const Report&) const = default;
};

// The wait on a clock that only its own sleeps move, against answers given one a question.
struct SeedWait : ::testing::Test {
  // Starts at the clock's epoch, so its distance from a default time_point is the total time
  // slept.
  std::chrono::steady_clock::time_point t{};
  std::vector<Report> reports;
  std::vector<Result<bool>> answers;  // then: seeded
  int asked = 0;
  PolledWait wait{
      .budget = snapSeedBudget,
      .now = [this] { return t; },
      .sleep = [this](PolledWait::Duration d) { t += d; },
      .report =
          [this](const std::string& what, PolledWait::Duration waited, bool over) {
            reports.push_back({what, std::chrono::duration_cast<std::chrono::seconds>(waited), over});
          },
  };
  Error run() {
    return untilSnapSeeded(
        [this]() -> Result<bool> {
          // Both branches count the question, so `asked` goes on rising once the scripted answers
          // are used up.
          return asked < static_cast<int>(answers.size()) ? answers[asked++] : (++asked, true);
        },
        wait);
  }
};

// Repeats the constant that snap.cpp keeps in its unnamed namespace; the two texts must change
// together.
const std::string seeding = "snapd to finish seeding the system";

TEST_F(SeedWait, ASeededSystemCostsOneQuestion) {
  ASSERT_FALSE(run());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(reports.empty());
}

// Each refusal is reported before its pause, at 0, 1 and 2 seconds; the fourth answer, at 3
// seconds, brings the closing report.
TEST_F(SeedWait, AsksEverySecondAndSaysHowLongItWaited) {
  answers = {false, false, false};
  ASSERT_FALSE(run());
  EXPECT_EQ(asked, 4);
  EXPECT_THAT(reports, ElementsAre(Report{seeding, 0s, false}, Report{seeding, 1s, false},
                                   Report{seeding, 2s, false}, Report{seeding, 3s, true}));
}

TEST_F(SeedWait, GivesUpAfterTenMinutes) {
  // More refusals than ten minutes of one-second pauses can use up, so the default "seeded" answer
  // never ends this wait.
  answers.assign(2000, false);
  Error e = run();
  EXPECT_EQ(e.message(), "snapd has not finished seeding the system after kdr-install waited 10m0s for it; "
                         "run kdr-install again when it has");
  EXPECT_EQ(t - std::chrono::steady_clock::time_point{}, 10min);
  EXPECT_FALSE(reports.back().over);  // the error says it
}

TEST_F(SeedWait, AQuestionThatFailsEndsTheWait) {
  answers = {false, fail(Error::New("boom"))};
  EXPECT_EQ(run().message(), "boom");
  EXPECT_EQ(asked, 2);
}

// What snap answers before and after the seeding, and a snap that is not there.
TEST(SnapSeeded, ReadsSnapdsSetting) {
  FakeTools tools;
  struct Case {
    const char* snap;  // the stand-in's body
    bool seeded;
  };
  // A snap that runs but exits with 1 counts as "not yet", not as an error, so the wait would go
  // on.
  const Case cases[] = {
      {"echo true", true},
      {"echo 'error: snap \"core\" has no \"seed.loaded\" configuration option' >&2; exit 1", false},
      {"echo 'error: cannot communicate with server' >&2; exit 1", false},
      {"echo false", false},
  };
  for (const auto& c : cases) {
    tools.add("snap", c.snap);
    auto seeded = snapSeeded();
    ASSERT_TRUE(seeded.has_value()) << c.snap;
    EXPECT_EQ(*seeded, c.seeded) << c.snap;
  }
  EXPECT_THAT(tools.calls().back(), ElementsAre("snap", "get", "system", "seed.loaded"));
  // With no snap to start, the result is an error instead of false, which ends a wait at once.
  std::filesystem::remove(tools.dir.file("snap"));
  EXPECT_FALSE(snapSeeded().has_value());
}

}  // namespace
}  // namespace kdr::sys
