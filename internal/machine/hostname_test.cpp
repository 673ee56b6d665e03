/*
 * Tests the hosts-file rewrite as plain text in and out, then the file reading and the full
 * EnsureHostname sequence on a FakeSystem. The recorded calls show both the order of the steps and
 * where a run stops.
 */
#include "internal/machine/hostname.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One rewrite: `what` labels a failure, `existing` is the input and `want` the full expected text.
struct HostsCase {
  const char* what;
  std::string existing;
  std::string want;
};

// Each case uses the name lab-01 and compares the complete text, so untouched lines, blank lines
// and the final newline are checked along with the entry.
TEST(RewriteHostsLine, Cases) {
  const HostsCase cases[] = {
      {"empty file", "", "127.0.1.1\tlab-01\n"},
      {"debian default with alias",
       "127.0.0.1 localhost\n127.0.1.1 old-name old-alias\n::1 ip6-localhost\n",
       "127.0.0.1 localhost\n127.0.1.1\tlab-01\n::1 ip6-localhost\n"},
      {"no final newline, no entry", "127.0.0.1 localhost",
       "127.0.0.1 localhost\n127.0.1.1\tlab-01\n"},
      {"entry is the last line without newline", "127.0.0.1 localhost\n127.0.1.1 old",
       "127.0.0.1 localhost\n127.0.1.1\tlab-01\n"},
      {"only the first of two entries", "127.0.1.1 a\n127.0.1.1 b\n",
       "127.0.1.1\tlab-01\n127.0.1.1 b\n"},
      {"leading blanks and trailing comment", "  \t127.0.1.1\told # comment\n",
       "127.0.1.1\tlab-01\n"},
      {"commented-out entry does not match", "#127.0.1.1 old\n",
       "#127.0.1.1 old\n127.0.1.1\tlab-01\n"},
      {"a longer address does not match", "127.0.1.10 other\n",
       "127.0.1.10 other\n127.0.1.1\tlab-01\n"},
      {"already right", "127.0.1.1\tlab-01\n", "127.0.1.1\tlab-01\n"},
      {"blank lines kept", "\n\n127.0.1.1 x\n\n", "\n\n127.0.1.1\tlab-01\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteHostsLine(c.existing, "lab-01"), c.want) << c.what;
  }
}

TEST(ReadFileOrEmpty, MissingFileIsEmptyWithoutReading) {
  sys::FakeSystem fs;
  auto got = readFileOrEmpty(fs, "/etc/hosts");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  // A lone FileExists call shows that a missing file is settled without trying to read it.
  EXPECT_THAT(fs.calls, ElementsAre("FileExists /etc/hosts"));
}

TEST(ReadFileOrEmpty, ExistingFileAndFailures) {
  sys::FakeSystem fs;
  fs.addFile("/etc/hosts", "127.0.0.1 localhost\n");
  EXPECT_EQ(readFileOrEmpty(fs, "/etc/hosts").value(), "127.0.0.1 localhost\n");

  fs.failOn("ReadFile", "read boom");
  EXPECT_EQ(readFileOrEmpty(fs, "/etc/hosts").error().message(), "read boom");
  // FileExists runs before ReadFile, so this error is returned whether or not ReadFile is still
  // set to fail.
  fs.failOn("FileExists", "stat boom");
  EXPECT_EQ(readFileOrEmpty(fs, "/etc/hosts").error().message(), "stat boom");
}

TEST(EnsureHostname, AppliesNameToFilesAndRunningSystem) {
  sys::FakeSystem fs;
  fs.addFile("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 ubuntu\n");
  ASSERT_FALSE(EnsureHostname(fs, "lab-01"));

  // /etc/hosts must be read before it is written, and the running system changes last. The blank
  // after 0644 comes from the empty owner.
  EXPECT_THAT(fs.calls, ElementsAre("WriteFile /etc/hostname 0644 ", "FileExists /etc/hosts",
                                    "ReadFile /etc/hosts", "WriteFile /etc/hosts 0644 ",
                                    "SetHostname lab-01"));
  EXPECT_EQ(fs.files["/etc/hostname"].content, "lab-01\n");
  EXPECT_EQ(fs.files["/etc/hosts"].content, "127.0.0.1 localhost\n127.0.1.1\tlab-01\n");
  EXPECT_EQ(fs.hostname, "lab-01");
}

TEST(EnsureHostname, MissingHostsFileBecomesOneLine) {
  sys::FakeSystem fs;
  ASSERT_FALSE(EnsureHostname(fs, "lab-01"));
  // A missing file counts as empty text, so the result is the new entry with no blank line before
  // it.
  EXPECT_EQ(fs.files["/etc/hosts"].content, "127.0.1.1\tlab-01\n");
}

TEST(EnsureHostname, EmptyNameChangesNothing) {
  sys::FakeSystem fs;
  EXPECT_FALSE(EnsureHostname(fs, ""));
  EXPECT_THAT(fs.calls, IsEmpty());
}

TEST(EnsureHostname, ValidAndInvalidNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The length limit lies between 63 and 64 characters. Digits alone and an inner hyphen pass,
  // while a hyphen at either end, a capital, a dot or an underscore is refused.
  const Case cases[] = {
      {std::string(63, 'a'), true}, {std::string(64, 'a'), false}, {"a-b", true},
      {"0123", true},               {"-ab", false},                {"ab-", false},
      {"Lab-01", false},            {"lab.example", false},        {"lab_01", false},
  };
  for (const auto& c : cases) {
    // A new fake for each name keeps calls from an earlier case out of the check that invalid
    // names cause none.
    sys::FakeSystem fs;
    Error err = EnsureHostname(fs, c.name);
    if (c.valid) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(fs.hostname, c.name);
    } else {
      // Matches the wrapped error rather than its text, which also carries the quoted name.
      EXPECT_TRUE(is(err, ErrInvalidHostname)) << c.name;
      EXPECT_THAT(fs.calls, IsEmpty()) << c.name;
    }
  }
}

TEST(EnsureHostname, InvalidNameMessageQuotesTheName) {
  sys::FakeSystem fs;
  EXPECT_EQ(EnsureHostname(fs, "Lab-01").message(), "invalid hostname: \"Lab-01\"");
  // A quote inside the name comes out escaped with a backslash, so the end of the name stays clear
  // in the message.
  EXPECT_EQ(EnsureHostname(fs, "a\"b").message(), "invalid hostname: \"a\\\"b\"");
}

TEST(EnsureHostname, FirstFailureStopsAndKeepsWhatWasWritten) {
  struct Case {
    const char* failOn;
    const char* lastCall;
  };
  // The two WriteFile rows spell out the full call, because the bare method name would not tell
  // /etc/hostname from /etc/hosts.
  const Case cases[] = {
      {"WriteFile /etc/hostname 0644 ", "WriteFile /etc/hostname 0644 "},
      {"FileExists", "FileExists /etc/hosts"},
      {"WriteFile /etc/hosts 0644 ", "WriteFile /etc/hosts 0644 "},
      {"SetHostname", "SetHostname lab-01"},
  };
  for (const auto& c : cases) {
    // With no /etc/hosts in the fake, readFileOrEmpty returns after FileExists, so the next call
    // is the write.
    sys::FakeSystem fs;
    fs.failOn(c.failOn, "boom");
    Error err = EnsureHostname(fs, "lab-01");
    EXPECT_EQ(err.message(), "boom") << c.failOn;
    // A system failure must stay distinct from a refused name, so callers can tell the two apart
    // with is().
    EXPECT_FALSE(is(err, ErrInvalidHostname)) << c.failOn;
    EXPECT_EQ(fs.calls.back(), c.lastCall) << c.failOn;
  }
}

}  // namespace
}  // namespace kdr::machine
