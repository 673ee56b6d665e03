/*
 * Checks the text rewrite on its own with a table of inputs, then the routine around it on an
 * in-memory machine. The routine's tests look at the order of calls, at the stored result and at
 * what remains after a failure.
 */
#include "internal/machine/releaseupgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;

TEST(RewritePromptLine, Cases) {
  struct Case {
    const char* what;
    std::string existing;
    std::string want;
  };
  // The expected texts are compared byte for byte, so they also fix the whitespace: an indented
  // line loses its padding, and a missing final newline is added exactly once.
  const Case cases[] = {
      {"empty", "", "[DEFAULT]\nPrompt=never\n"},
      {"indented prompt with another value, comments kept",
       "# Default behavior for the release upgrader.\n[DEFAULT]\n# Prompt=normal\n  Prompt=lts  \n",
       "# Default behavior for the release upgrader.\n[DEFAULT]\n# Prompt=normal\nPrompt=never\n"},
      {"no prompt line, no final newline", "[DEFAULT]", "[DEFAULT]\nPrompt=never\n"},
      {"no prompt line, final newline", "[DEFAULT]\n", "[DEFAULT]\nPrompt=never\n"},
      {"appended after the last section", "[DEFAULT]\nX=1\n[other]\nY=2\n",
       "[DEFAULT]\nX=1\n[other]\nY=2\nPrompt=never\n"},
      {"only the first prompt line", "Prompt=lts\nPrompt=normal\n", "Prompt=never\nPrompt=normal\n"},
      {"prompt line last without newline", "[DEFAULT]\nPrompt=lts", "[DEFAULT]\nPrompt=never\n"},
      {"already never", "[DEFAULT]\nPrompt=never\n", "[DEFAULT]\nPrompt=never\n"},
      {"a key that merely contains Prompt", "[DEFAULT]\nNoPrompt=1\n",
       "[DEFAULT]\nNoPrompt=1\nPrompt=never\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewritePromptLine(c.existing), c.want) << c.what;
  }
}

TEST(EnsureNoReleaseUpgradePrompt, MissingFileBecomesDefaultSection) {
  sys::FakeSystem fs;
  ASSERT_FALSE(EnsureNoReleaseUpgradePrompt(fs));
  // No ReadFile appears because the file was reported missing. The last entry ends in a space
  // because the owner passed to the write is empty.
  EXPECT_THAT(fs.calls, ElementsAre("Mkdir /etc/update-manager 0755 root",
                                    "FileExists /etc/update-manager/release-upgrades",
                                    "WriteFile /etc/update-manager/release-upgrades 0644 "));
  const auto& f = fs.files["/etc/update-manager/release-upgrades"];
  EXPECT_EQ(f.content, "[DEFAULT]\nPrompt=never\n");
  EXPECT_EQ(f.content.size(), 23u);
  EXPECT_EQ(f.mode, 0644u);
}

TEST(EnsureNoReleaseUpgradePrompt, RewritesExistingFileAndIsStable) {
  sys::FakeSystem fs;
  fs.addFile("/etc/update-manager/release-upgrades", "[DEFAULT]\nPrompt=lts\n");
  ASSERT_FALSE(EnsureNoReleaseUpgradePrompt(fs));
  std::string first = fs.files["/etc/update-manager/release-upgrades"].content;
  EXPECT_EQ(first, "[DEFAULT]\nPrompt=never\n");
  // The second run starts from the first run's output, so a rewrite that kept adding lines or
  // newlines would show here.
  ASSERT_FALSE(EnsureNoReleaseUpgradePrompt(fs));
  EXPECT_EQ(fs.files["/etc/update-manager/release-upgrades"].content, first);
}

TEST(EnsureNoReleaseUpgradePrompt, FailuresStopBeforeWriting) {
  // These are the calls made before the write, in their order. The file has to exist, or the
  // ReadFile failure would never be reached.
  for (const char* failOn : {"Mkdir", "FileExists", "ReadFile"}) {
    sys::FakeSystem fs;
    fs.addFile("/etc/update-manager/release-upgrades", "[DEFAULT]\nPrompt=lts\n");
    fs.failOn(failOn, "boom");
    EXPECT_EQ(EnsureNoReleaseUpgradePrompt(fs).message(), "boom") << failOn;
    EXPECT_EQ(fs.files["/etc/update-manager/release-upgrades"].content, "[DEFAULT]\nPrompt=lts\n")
        << failOn;
  }
}

}  // namespace
}  // namespace kdr::machine
