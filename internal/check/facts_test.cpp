#include "internal/check/facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/system/users.h"
#include "tests/support/fake_tools.h"

namespace kdr::check {
namespace {

using sys::testing::FakeTools;

// getcap speaks two dialects; both name the same capabilities.
TEST(MachineFacts, CapabilitiesInEitherSpellingOfGetcap) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"libcap 2.4x", "/usr/sbin/smartctl cap_sys_rawio=ep\n", "cap_sys_rawio=ep"},
      {"older libcap", "/usr/sbin/smartctl = cap_sys_rawio+ep\n", "cap_sys_rawio=ep"},
      {"no capabilities", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("getcap", "printf '%s' '" + c.output + "'");
    MachineFacts facts;
    EXPECT_EQ(facts.capabilities("/usr/sbin/smartctl").value(), c.want);
  }
}

TEST(MachineFacts, WithoutGetcapNothingHasCapabilities) {
  FakeTools tools;  // PATH holds no getcap
  MachineFacts facts;
  EXPECT_EQ(facts.capabilities("/usr/sbin/smartctl").value(), "");
}

TEST(MachineFacts, GroupMembershipFromIdAndUnknownUsers) {
  FakeTools tools;
  tools.add("id", "[ \"$3\" = telegraf ] || exit 1; echo 'telegraf adm disk'");
  MachineFacts facts;
  EXPECT_TRUE(facts.inGroup("telegraf", "disk").value());
  EXPECT_FALSE(facts.inGroup("telegraf", "dis").value());
  EXPECT_FALSE(facts.inGroup("nobody-here", "disk").value());
}

// Mode, owner and content come from the one open that reads the file; what is no regular file
// or directory is refused and never read.
TEST(MachineFacts, FileInfoFromOneOpenAndRefusals) {
  sys::testing::ScratchDir dir;
  sys::testing::writeText(dir.file("secret"), "SECRET");
  sys::testing::writeText(dir.file("page"), "page\n");
  ::chmod(dir.file("page").c_str(), 0604);
  ASSERT_EQ(::symlink(dir.file("secret").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  MachineFacts facts;

  auto page = facts.fileInfo(dir.file("page"), true).value();
  EXPECT_TRUE(page.exists);
  EXPECT_EQ(page.mode, 0604u);
  EXPECT_EQ(page.owner, sys::lookupUserId(::geteuid()).value().name);
  EXPECT_EQ(page.content, "page\n");
  EXPECT_EQ(facts.fileInfo(dir.file("page"), false).value().content, "");
  EXPECT_TRUE(facts.fileInfo(dir.path, true).value().dir);
  EXPECT_FALSE(facts.fileInfo(dir.file("missing"), true).value().exists);
  EXPECT_FALSE(facts.fileInfo(dir.file("page") + "/below", true).value().exists);
  for (bool content : {true, false}) {
    auto link = facts.fileInfo(dir.file("link"), content).value();
    EXPECT_TRUE(link.exists);
    EXPECT_EQ(link.refused, "is a symbolic link");
    EXPECT_EQ(link.content, "");
    EXPECT_EQ(facts.fileInfo(dir.file("fifo"), content).value().refused, "is a fifo");
  }
}

}  // namespace
}  // namespace kdr::check
