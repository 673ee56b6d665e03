/*
 * Checks through the fake system's call log that removal depends on the package query: absent,
 * present and failing.
 */
#include "internal/machine/welcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;

TEST(EnsureWelcomeScreenRemoved, RemovesOnlyWhenInstalled) {
  sys::FakeSystem fs;
  ASSERT_FALSE(EnsureWelcomeScreenRemoved(fs));
  EXPECT_THAT(fs.calls, ElementsAre("PackageInstalled gnome-initial-setup"));

  fs.packages.insert("gnome-initial-setup");
  // Empties the log so that the next comparison sees the second run alone.
  fs.calls.clear();
  ASSERT_FALSE(EnsureWelcomeScreenRemoved(fs));
  EXPECT_THAT(fs.calls,
              ElementsAre("PackageInstalled gnome-initial-setup", "AptRemove gnome-initial-setup"));
}

TEST(EnsureWelcomeScreenRemoved, QueryFailureIsReturned) {
  sys::FakeSystem fs;
  fs.failOn("PackageInstalled", "dpkg-query boom");
  EXPECT_EQ(EnsureWelcomeScreenRemoved(fs).message(), "dpkg-query boom");
  // A failed query leaves the package's state unknown, so nothing may be removed.
  EXPECT_FALSE(fs.called("AptRemove"));
}

}  // namespace
}  // namespace kdr::machine
