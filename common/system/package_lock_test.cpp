/*
 * Checks who is reported as holding a package lock, how that holder is worded, when the dpkg
 * journal counts as having entries, and how a wait for the locks runs, ends or gives up. The
 * LockHolder and DpkgJournal tests that need files use real ones in a scratch directory, with
 * locks taken by helper processes or by the test itself. The LockWait tests instead script the
 * holders in a FakeSystem and drive untilPackageLocksFree through a PolledWait whose callbacks
 * record each sleep and report. An Error that converts to false means the wait let the run go on.
 */
#include "common/system/package_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/system/dpkg.h"
#include "common/system/fd.h"
#include "tests/support/fake_system.h"
#include "tests/support/fake_tools.h"
#include "tests/support/lock_holder.h"

namespace kdr::sys {
namespace {

using namespace std::chrono_literals;
using testing::LockHolderProcess;
using testing::ScratchDir;
using testing::writeText;
using ::testing::ElementsAre;

// lockHolder's answer, which must not be an error.
std::optional<LockHolder> holderOf(const std::vector<std::string>& locks) {
  auto h = lockHolder(locks);
  // Not an ASSERT, which needs a function returning void; after a failure the caller therefore
  // goes on with nullopt. The message is evaluated only on failure, so error() is never asked of a
  // good result.
  EXPECT_TRUE(h.has_value()) << h.error().message();
  return h ? *h : std::nullopt;
}

TEST(LockHolder, NamesTheFirstLockAnotherProcessHolds) {
  ScratchDir dir;
  std::vector<std::string> locks = {dir.file("lock-frontend"), dir.file("lock"), dir.file("lists-lock"),
                                    dir.file("archives-lock")};
  // No lock file at all: nothing is held, and nothing is created.
  EXPECT_EQ(holderOf(locks), std::nullopt);
  EXPECT_TRUE(dir.entries().empty());

  // A lock file that merely exists is not a held one.
  for (const auto& l : locks) writeText(l, "");
  EXPECT_EQ(holderOf(locks), std::nullopt);

  // Two holders: the one earlier in the order is named.
  LockHolderProcess lists(locks[2], "apt-get");
  // Taken second but earlier in the list, so the answer follows the order of `locks` and not the
  // order of locking. The name has 15 characters, the most Linux keeps of a command name.
  LockHolderProcess dpkg(locks[1], "unattended-upgr");
  EXPECT_EQ(holderOf(locks), LockHolder({locks[1], dpkg.pid(), "unattended-upgr"}));
  dpkg.release();
  EXPECT_EQ(holderOf(locks), LockHolder({locks[2], lists.pid(), "apt-get"}));
  lists.release();
  EXPECT_EQ(holderOf(locks), std::nullopt);
}

TEST(LockHolder, AnOpenFileDescriptionLockHasNoKnownHolder) {
  // Such a lock reports no process (pid -1), even to the process that holds it.
  ScratchDir dir;
  std::string lock = dir.file("lock");
  // The descriptor must be open for writing to take a write lock, and must stay open to the end of
  // the test: closing the last one drops the lock.
  Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  // Zeroed because F_OFD_SETLK demands an l_pid of 0; l_start and l_len of 0 then cover the whole
  // file.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &fl), 0);
  auto h = holderOf({lock});
  // The pid of -1 comes back as 0 with an empty name, which describe words as "pid unknown".
  EXPECT_EQ(h, LockHolder({lock, 0, ""}));
  EXPECT_EQ(describe(h.value_or(LockHolder{})), "pid unknown, holding " + lock);
}

TEST(LockHolder, Describe) {
  EXPECT_EQ(describe({"/var/lib/dpkg/lock", 1234, "unattended-upgr"}), "unattended-upgr, pid 1234");
  // The holder went away before its name could be read.
  EXPECT_EQ(describe({"/var/lib/dpkg/lock", 1234, ""}), "pid 1234");
  EXPECT_EQ(describe({"/var/lib/dpkg/lock-frontend", 0, ""}), "pid unknown, holding /var/lib/dpkg/lock-frontend");
}

TEST(DpkgJournal, OnlyEntriesNamedByNumbersCount) {
  ScratchDir dir;
  EXPECT_EQ(journalHasEntries(dir.file("updates")), false);  // no journal directory at all
  std::filesystem::create_directory(dir.file("updates"));
  EXPECT_EQ(journalHasEntries(dir.file("updates")), false);
  writeText(dir.file("updates/tmp.i"), "Package: x\n");  // an entry still being written
  EXPECT_EQ(journalHasEntries(dir.file("updates")), false);
  writeText(dir.file("updates/0003"), "Package: x\nStatus: install ok half-configured\n");
  EXPECT_EQ(journalHasEntries(dir.file("updates")), true);
}

// The wait against the fake machine's locks, with a clock that moves only when the wait sleeps.
struct LockWait : ::testing::Test {
  struct Report {
    std::string what;
    std::chrono::seconds waited;
    bool over;
    bool operator==(const Report&) const = default;
  };

  FakeSystem fs;
  std::chrono::steady_clock::time_point t{};
  std::vector<Report> reports;
  std::vector<PolledWait::Duration> sleeps;
  // `interval` keeps its default of one second and `spent` starts at zero. The callbacks capture
  // `this`, so they act on the fixture's own clock and lists.
  PolledWait wait{
      .budget = packageLockBudget,
      .now = [this] { return t; },
      .sleep =
          [this](PolledWait::Duration d) {
            sleeps.push_back(d);
            // Moving the clock by exactly the time slept makes every waited time in the reports a
            // sum of sleeps, with no rounding or jitter.
            t += d;
          },
      .report =
          [this](const std::string& what, PolledWait::Duration waited, bool over) {
            reports.push_back({what, std::chrono::duration_cast<std::chrono::seconds>(waited), over});
          },
  };

  static LockHolder unattended() { return {"/var/lib/dpkg/lock-frontend", 1234, "unattended-upgr"}; }
  static std::string waitingForUnattended() {
    return "another package manager to finish (unattended-upgr, pid 1234)";
  }
};

// One question and no report: a wait that never had to begin does not announce its end either.
TEST_F(LockWait, FreeLocksCostNothing) {
  ASSERT_FALSE(untilPackageLocksFree(fs, wait));
  EXPECT_THAT(fs.calls, ElementsAre("PackageLockHolder"));
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(LockWait, NamesTheHolderAndGoesOnWhenItHasGone) {
  // Each question uses up one entry, and an empty list means free locks. Three entries thus give
  // questions at 0, 1, 2 and 3 seconds, the last of which finds the locks free and repeats the
  // last holder's name with `over`.
  fs.lockHolders = {unattended(), unattended(), unattended()};
  ASSERT_FALSE(untilPackageLocksFree(fs, wait));
  EXPECT_THAT(reports, ElementsAre(Report{waitingForUnattended(), 0s, false}, Report{waitingForUnattended(), 1s, false},
                                   Report{waitingForUnattended(), 2s, false}, Report{waitingForUnattended(), 3s, true}));
  EXPECT_EQ(fs.calls.size(), 4u);
  EXPECT_EQ(wait.spent, 3s);
}

TEST_F(LockWait, FollowsAHolderThatChanges) {
  LockHolder update{"/var/lib/apt/lists/lock", 99, "apt-get"};
  fs.lockHolders = {update, unattended()};
  ASSERT_FALSE(untilPackageLocksFree(fs, wait));
  EXPECT_THAT(reports,
              ElementsAre(Report{"another package manager to finish (apt-get, pid 99)", 0s, false},
                          Report{waitingForUnattended(), 1s, false}, Report{waitingForUnattended(), 2s, true}));
}

TEST_F(LockWait, GivesUpNamingTheHolderOnceTheRunHasWaitedTwentyMinutes) {
  // The budget is the run's: a first wait of 19 minutes leaves one for every later one.
  fs.lockHolders.assign(19 * 60, unattended());
  // 1140 entries at one question a second make 1140 sleeps, which is 19 minutes.
  ASSERT_FALSE(untilPackageLocksFree(fs, wait));
  EXPECT_EQ(wait.spent, 19min);

  // More entries than the remaining minute can use up, so that the budget ends this wait and not
  // the list.
  fs.lockHolders.assign(24 * 60, {"/var/lib/dpkg/lock", 4321, ""});
  reports.clear();
  Error err = untilPackageLocksFree(fs, wait);
  EXPECT_EQ(err.message(),
            "another package manager is still running (pid 4321, holding /var/lib/dpkg/lock) after kdr-install "
            "waited 20m0s for it; run kdr-install again when it has finished");
  EXPECT_EQ(wait.spent, 20min);
  // The questions at 0 to 59 seconds each report; the one at 60 seconds finds nothing left and
  // returns the error instead.
  EXPECT_EQ(reports.size(), 60u);
  EXPECT_FALSE(reports.back().over);

  // Spent: a held lock fails at once, a free one still costs nothing.
  fs.lockHolders = {unattended()};
  sleeps.clear();
  EXPECT_THAT(untilPackageLocksFree(fs, wait).message(), ::testing::StartsWith("another package manager is still running "
                                                                   "(unattended-upgr, pid 1234, holding "
                                                                   "/var/lib/dpkg/lock-frontend) after"));
  EXPECT_TRUE(sleeps.empty());
  // The failed call used up the only entry, so the locks are free now, and a spent budget does not
  // matter then.
  EXPECT_FALSE(untilPackageLocksFree(fs, wait));
}

TEST_F(LockWait, AnUnknownHolderIsNamedByItsLock) {
  fs.lockHolders = {{"/var/lib/dpkg/lock-frontend", 0, ""}};
  ASSERT_FALSE(untilPackageLocksFree(fs, wait));
  EXPECT_EQ(reports.front().what,
            "another package manager to finish (pid unknown, holding /var/lib/dpkg/lock-frontend)");
}

TEST_F(LockWait, ALockThatCannotBeLookedAtIsLeftToAptGet) {
  fs.failOn("PackageLockHolder", "open /var/lib/dpkg/lock: permission denied");
  // A failed question ends the wait without an error, a sleep or a report.
  EXPECT_FALSE(untilPackageLocksFree(fs, wait));
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace kdr::sys
