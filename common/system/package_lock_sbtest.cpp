// The package locks and dpkg's journal as the real apt and dpkg leave them: lock files held by
// another process, missing lock files, and a dpkg killed while it configured a package.
#include "common/system/package_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/system/dpkg.h"
#include "tests/support/lock_holder.h"
#include "tests/support/sandbox.h"

namespace kdr::sys {
namespace {

using namespace std::chrono_literals;
using testing::LockHolderProcess;
using testing::readText;
using testing::sh;
using testing::stubLog;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The machine's package operations waiting with a clock that moves only when they sleep; the
// sleep also runs `onPoll` with the number of polls so far.
struct Waiting {
  std::chrono::steady_clock::time_point t{};
  int polls = 0;
  std::function<void(int)> onPoll = [](int) {};
  std::vector<std::string> shown;
  PolledWait wait{
      .budget = packageLockBudget,
      .now = [this] { return t; },
      .sleep =
          [this](PolledWait::Duration d) {
            t += d;
            onPoll(++polls);
          },
      .report =
          [this](const std::string& what, PolledWait::Duration, bool over) {
            shown.push_back((over ? "over: " : "") + what);
          },
  };
  ExecSystem sys;
  Waiting() { sys.waitForPackageLocks(&wait); }
};

// The stand-ins' calls logged since `from` (a length of the log).
std::string callsSince(std::size_t from) { return stubLog().substr(from); }

TEST(SandboxPackageLocks, AptGetStartsOnlyOnceTheHolderHasGone) {
  LockHolderProcess holder("/var/lib/dpkg/lock-frontend", "unattended-upgr");
  std::string waitingFor = fmt::format("another package manager to finish (unattended-upgr, pid {})", holder.pid());
  Waiting w;
  std::size_t before = stubLog().size();
  w.onPoll = [&](int polls) {
    // Nothing reached apt-get while the lock was held.
    EXPECT_THAT(callsSince(before), Not(HasSubstr("apt-get")));
    if (polls == 2) holder.release();
  };
  ASSERT_FALSE(w.sys.AptInstall({"smartmontools"}));
  EXPECT_EQ(w.shown, (std::vector<std::string>{waitingFor, waitingFor, "over: " + waitingFor}));
  EXPECT_EQ(w.wait.spent, 2s);
  EXPECT_EQ(callsSince(before), "apt-get -o DPkg::Lock::Timeout=60 install -y smartmontools\n");
}

TEST(SandboxPackageLocks, GivesUpWithoutRunningAptGet) {
  LockHolderProcess holder("/var/lib/apt/lists/lock", "apt-get");
  Waiting w;
  w.wait.budget = 5s;
  std::size_t before = stubLog().size();
  Error err = w.sys.AptUpdate();
  EXPECT_EQ(err.message(), fmt::format("another package manager is still running (apt-get, pid {}, holding "
                                       "/var/lib/apt/lists/lock) after kdr-install waited 5s for it; run "
                                       "kdr-install again when it has finished",
                                       holder.pid()));
  EXPECT_EQ(w.polls, 5);
  EXPECT_EQ(callsSince(before), "");
  // The budget is spent for the rest of the run; without a holder the operations still run.
  holder.release();
  EXPECT_FALSE(w.sys.AptUpdate());
}

TEST(SandboxPackageLocks, TheFirstHeldLockIsNamedAndMissingOnesAreFree) {
  ExecSystem sys;
  auto holder = [&]() -> std::optional<LockHolder> {
    auto h = sys.PackageLockHolder();
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h ? *h : std::nullopt;
  };
  sh("rm -f /var/lib/apt/lists/lock /var/cache/apt/archives/lock");
  EXPECT_EQ(holder(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists("/var/lib/apt/lists/lock"));  // looking created nothing

  LockHolderProcess cache("/var/cache/apt/archives/lock", "apt-get");
  LockHolderProcess dpkg("/var/lib/dpkg/lock", "dpkg");
  EXPECT_EQ(holder(), LockHolder({"/var/lib/dpkg/lock", dpkg.pid(), "dpkg"}));
  dpkg.release();
  EXPECT_EQ(holder(), LockHolder({"/var/cache/apt/archives/lock", cache.pid(), "apt-get"}));
}

TEST(SandboxDpkgJournal, AnInterruptedDpkgIsCompletedAndAptWorksAgain) {
  ExecSystem sys;
  EXPECT_EQ(sys.DpkgInterrupted(), false);
  testing::interruptDpkg();
  EXPECT_EQ(sys.DpkgInterrupted(), true);
  EXPECT_EQ(sys.PackageInstalled("kdr-interrupted"), false);  // half-configured
  // apt (here its stand-in) refuses to work until dpkg's work is completed.
  EXPECT_THAT(sys.AptInstall({"nvme-cli"}).message(),
              HasSubstr("E: dpkg was interrupted, you must manually run 'dpkg --configure -a'"));
  {
    // While a dpkg runs, its journal is its own: nothing is interrupted.
    LockHolderProcess running("/var/lib/dpkg/lock", "dpkg");
    EXPECT_EQ(sys.DpkgInterrupted(), false);
  }

  ASSERT_FALSE(sys.DpkgConfigurePending());
  EXPECT_EQ(readText(testing::interruptedConfigured), "configured\n");
  EXPECT_EQ(sys.DpkgInterrupted(), false);
  EXPECT_EQ(sys.PackageInstalled("kdr-interrupted"), true);
  EXPECT_FALSE(sys.AptInstall({"nvme-cli"}));
  sh("dpkg --purge kdr-interrupted >/dev/null");
}

TEST(SandboxDpkgJournal, AFailedCompletionReportsDpkgsOutput) {
  ExecSystem sys;
  testing::interruptDpkg();
  sh(std::string("mkdir -p /var/lib/kdr-interrupted && touch ") + testing::interruptedFails);
  Error err = sys.DpkgConfigurePending();
  EXPECT_THAT(err.message(), StartsWith("dpkg --force-confdef --force-confold --configure -a: exit status 1: "));
  EXPECT_THAT(err.message(), HasSubstr("kdr-interrupted: configuration failed as told"));
  sh(std::string("rm -f ") + testing::interruptedFails + "; dpkg --configure -a >/dev/null; dpkg --purge kdr-interrupted >/dev/null");
}

}  // namespace
}  // namespace kdr::sys
