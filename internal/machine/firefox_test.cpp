/*
 * Checks which system calls EnsureFirefox and EnsureFirefoxKioskPolicy make, and in what order, on
 * a FakeSystem. The packages and services set on the fake choose the branch taken, and failOn
 * makes a chosen call return an error. Whole call lists are compared, so an additional or
 * reordered call fails a test as well.
 */
#include "internal/machine/firefox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "internal/machine/firefoxpolicy.h"
#include "tests/support/golden.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;

// With snapd absent, the state of its socket is not even queried.
TEST(EnsureFirefox, InstalledRunsNoPackageCommand) {
  sys::FakeSystem fs;
  fs.packages.insert("firefox");
  ASSERT_FALSE(EnsureFirefox(fs));
  EXPECT_THAT(fs.calls, ElementsAre("PackageInstalled snapd", "PackageInstalled firefox"));
}

TEST(EnsureFirefox, MissingRefreshesListsThenInstalls) {
  sys::FakeSystem fs;
  ASSERT_FALSE(EnsureFirefox(fs));
  EXPECT_THAT(fs.calls,
              ElementsAre("PackageInstalled snapd", "PackageInstalled firefox", "AptUpdate", "AptInstall firefox"));
}

// snapd must have seeded the system (Firefox's snap among what it installs) before anything is
// asked of the package; a snapd that was switched off seeds nothing and is not waited for.
TEST(EnsureFirefox, WaitsForARunningSnapdToFinishSeeding) {
  sys::FakeSystem fs;
  // Firefox counts as installed here, so the run ends after the package query and the list shows
  // just the snapd steps before it.
  fs.packages = {"snapd", "firefox"};
  fs.services["snapd.socket"] = {.enabled = true, .active = true};
  ASSERT_FALSE(EnsureFirefox(fs));
  EXPECT_THAT(fs.calls, ElementsAre("PackageInstalled snapd", "ServiceActive snapd.socket", "WaitSnapSeeded",
                                    "PackageInstalled firefox"));

  // The same fake is used again, so the first run's calls must go or they would precede the new
  // ones. The socket stays enabled: being active is what decides the wait.
  fs.calls.clear();
  fs.services["snapd.socket"].active = false;
  ASSERT_FALSE(EnsureFirefox(fs));
  EXPECT_THAT(fs.calls, ElementsAre("PackageInstalled snapd", "ServiceActive snapd.socket", "PackageInstalled firefox"));
}

TEST(EnsureFirefox, FailuresStopAtOnce) {
  // These two calls are reached only with snapd installed and its socket active; otherwise the
  // injected error would never occur.
  for (const char* failOn : {"ServiceActive", "WaitSnapSeeded"}) {
    sys::FakeSystem fs;
    fs.packages.insert("snapd");
    fs.services["snapd.socket"] = {.enabled = true, .active = true};
    fs.failOn(failOn, "boom");
    EXPECT_EQ(EnsureFirefox(fs).message(), "boom") << failOn;
    EXPECT_TRUE(fs.calls.back().starts_with(failOn)) << failOn;
  }
  // An empty fake reaches all three: PackageInstalled fails at the snapd query, the apt calls once
  // firefox is found missing.
  for (const char* failOn : {"PackageInstalled", "AptUpdate", "AptInstall"}) {
    sys::FakeSystem fs;
    fs.failOn(failOn, "boom");
    EXPECT_EQ(EnsureFirefox(fs).message(), "boom") << failOn;
    // Compared by prefix because the record may carry arguments, as in "AptInstall firefox".
    EXPECT_TRUE(fs.calls.back().starts_with(failOn)) << failOn;
  }
}

TEST(EnsureFirefoxKioskPolicy, WritesTheMachineWidePolicy) {
  sys::FakeSystem fs;
  ASSERT_FALSE(EnsureFirefoxKioskPolicy(fs));
  // The owner is the last field of a recorded call and is empty here, hence the trailing blank.
  EXPECT_THAT(fs.calls, ElementsAre("Mkdir /etc/firefox/policies 0755 ",
                                    "WriteFile /etc/firefox/policies/policies.json 0644 "));
  const auto& f = fs.files["/etc/firefox/policies/policies.json"];
  EXPECT_EQ(f.content, golden("policies.json"));
  EXPECT_EQ(f.content.size(), 515u);
}

}  // namespace
}  // namespace kdr::machine
