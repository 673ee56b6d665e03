/*
 * Checks which system calls EnsureSmartMonitoring makes, and in what order, by comparing the fake
 * system's log with a list for each case. One test varies the installed packages, the other makes
 * one step at a time fail.
 */
#include "internal/machine/smartmontools.h"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(EnsureSmartMonitoring, InstallsOnlyWhatIsMissing) {
  struct Case {
    std::set<std::string> installed;
    // Holds only the calls expected between the three package queries and the capability step,
    // which are the same in each case.
    std::vector<std::string> packageCalls;
  };
  const Case cases[] = {
      {{"libcap2-bin", "smartmontools", "nvme-cli"}, {}},
      {{"libcap2-bin", "smartmontools"}, {"AptUpdate", "AptInstall nvme-cli"}},
      {{}, {"AptUpdate", "AptInstall libcap2-bin smartmontools nvme-cli"}},
      {{"smartmontools"}, {"AptUpdate", "AptInstall libcap2-bin nvme-cli"}},
  };
  for (const auto& c : cases) {
    sys::FakeSystem fs;
    fs.packages = c.installed;
    // An Error tests true when it holds a failure, so ASSERT_FALSE means success.
    ASSERT_FALSE(EnsureSmartMonitoring(fs));
    std::vector<std::string> want = {"PackageInstalled libcap2-bin", "PackageInstalled smartmontools",
                                     "PackageInstalled nvme-cli"};
    want.insert(want.end(), c.packageCalls.begin(), c.packageCalls.end());
    want.push_back("SetCapabilities /usr/sbin/smartctl cap_sys_rawio+ep");
    EXPECT_THAT(fs.calls, ElementsAreArray(want));
  }
}

TEST(EnsureSmartMonitoring, FailuresStopAtOnce) {
  struct Case {
    const char* failOn;
    const char* lastCall;
  };
  // The fake starts without packages, so a run that gets as far as AptInstall asks for all three.
  // A failed query for smartmontools must leave nvme-cli unqueried.
  const Case cases[] = {
      {"PackageInstalled smartmontools", "PackageInstalled smartmontools"},
      {"AptUpdate", "AptUpdate"},
      {"AptInstall", "AptInstall libcap2-bin smartmontools nvme-cli"},
      {"SetCapabilities", "SetCapabilities /usr/sbin/smartctl cap_sys_rawio+ep"},
  };
  for (const auto& c : cases) {
    sys::FakeSystem fs;
    fs.failOn(c.failOn, "boom");
    EXPECT_EQ(EnsureSmartMonitoring(fs).message(), "boom") << c.failOn;
    EXPECT_EQ(fs.calls.back(), c.lastCall) << c.failOn;
  }
}

}  // namespace
}  // namespace kdr::machine
