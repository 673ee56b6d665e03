#include "internal/check/planning_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "tests/support/fake_facts.h"

namespace kdr::check {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> whats(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.what);
  return out;
}

struct PlanningTest : ::testing::Test {
  sys::FakeSystem fs;
  FakeFacts facts{fs};
  PlanningSystem plan{fs, facts, {"s3cret"}};

  void SetUp() override { fs.addUser("korvane", 1000); }
};

TEST_F(PlanningTest, WritingAFileComparesContentModeAndOwner) {
  struct Case {
    const char* name;
    bool exists;
    sys::FakeSystem::File now;
    std::string want;
    sys::Mode mode;
    std::string owner;
    std::vector<std::string> changes;
    std::string diff;
  };
  const std::vector<Case> cases = {
      {"missing", false, {}, "a\n", 0644, "", {"create /f (mode 0644, owner root:root)"}, ""},
      {"as wanted", true, {"a\n", 0644, "root", "root"}, "a\n", 0644, "root", {}, ""},
      {"content", true, {"a\nb\n", 0644, "root", "root"}, "a\nc\n", 0644, "", {"/f: content differs"},
       "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
      {"mode and owner", true, {"a\n", 0600, "root", "root"}, "a\n", 0440, "korvane",
       {"/f: mode 0600 \u2192 0440; owner root:root \u2192 korvane:korvane"}, ""},
      {"secret in a readable file", true, {"k=old\n", 0644, "root", "root"}, "k=s3cret\n", 0644, "",
       {"/f: content differs"}, "@@ -1,1 +1,1 @@\n-k=old\n+k=[REDACTED]\n"},
      {"not readable by others", true, {"k=old\n", 0640, "root", "root"}, "k=new\n", 0640, "",
       {"/f: content differs (not shown: the file is not world-readable)"}, ""},
      {"a directory in the way", true, {"", 0755, "root", "root", true}, "a\n", 0755, "",
       {"/f: a directory stands where the file belongs"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs.files.clear();
    if (c.exists) fs.files["/f"] = c.now;
    PlanningSystem p{fs, facts, {"s3cret"}};
    ASSERT_FALSE(p.WriteFile("/f", c.want, c.mode, c.owner));
    auto changes = p.takeChanges();
    EXPECT_EQ(whats(changes), c.changes);
    EXPECT_EQ(changes.empty() ? "" : changes[0].diff, c.diff);
    EXPECT_FALSE(fs.called("WriteFile"));
  }
}

TEST_F(PlanningTest, LaterQuestionsSeeThePlannedState) {
  ASSERT_FALSE(plan.WriteFile("/etc/x", "new", 0644, "root"));
  EXPECT_EQ(plan.ReadFile("/etc/x").value(), "new");
  EXPECT_TRUE(plan.FileExists("/etc/x").value());

  ASSERT_FALSE(plan.AptInstall({"telegraf"}));
  EXPECT_TRUE(plan.PackageInstalled("telegraf").value());
  ASSERT_FALSE(plan.AptInstall({"telegraf"}));  // once planned, not again

  ASSERT_FALSE(plan.CreateUser("customer", {.Home = "", .Shell = "", .System = false, .CreateHome = true}));
  EXPECT_TRUE(plan.UserExists("customer").value());
  EXPECT_TRUE(plan.GroupExists("customer").value());
  ASSERT_FALSE(plan.WriteFile("/home/customer/a", "x", 0644, "customer"));  // its group is its own

  ASSERT_FALSE(plan.StartService("kdr-agent"));
  EXPECT_TRUE(plan.ServiceActive("kdr-agent").value());

  fs.addFile("/etc/old", "x");
  ASSERT_FALSE(plan.RemoveFile("/etc/old"));
  EXPECT_FALSE(plan.FileExists("/etc/old").value());
  EXPECT_FALSE(plan.ReadFile("/etc/old").has_value());

  EXPECT_THAT(whats(plan.takeChanges()),
              ElementsAre("create /etc/x (mode 0644, owner root:root)", "install package telegraf",
                          "create account customer", "create /home/customer/a (mode 0644, owner customer:customer)",
                          "start service kdr-agent", "remove /etc/old"));
  EXPECT_TRUE(fs.files.contains("/etc/old"));
  EXPECT_FALSE(fs.packages.contains("telegraf"));
  EXPECT_FALSE(fs.users.contains("customer"));
}

TEST_F(PlanningTest, RefreshesPasswordsAndSettledStateAreNoChange) {
  fs.packages.insert("firefox");
  fs.services["ssh"] = {.enabled = true, .active = true};
  fs.users["korvane"].groups.insert("sudo");
  fs.addFile("/usr/sbin/smartctl", "");
  fs.capabilities["/usr/sbin/smartctl"] = "cap_sys_rawio=ep";
  fs.files["/d"] = {.content = "", .mode = 0755, .owner = "korvane", .group = "korvane", .dir = true};

  ASSERT_FALSE(plan.AptUpdate());
  ASSERT_FALSE(plan.DaemonReload());
  ASSERT_FALSE(plan.ReloadService("ssh"));
  ASSERT_FALSE(plan.RestartService("ssh"));
  ASSERT_FALSE(plan.EnableService("ssh"));
  ASSERT_FALSE(plan.SetPassword("customer", "pw"));
  ASSERT_FALSE(plan.SetRustdeskPassword("pw"));
  ASSERT_FALSE(plan.AptInstall({"firefox"}));
  ASSERT_FALSE(plan.AddUserToGroup("korvane", "sudo"));
  ASSERT_FALSE(plan.SetCapabilities("/usr/sbin/smartctl", "cap_sys_rawio+ep"));
  ASSERT_FALSE(plan.Mkdir("/d", 0755, "korvane"));
  ASSERT_FALSE(plan.Chown("/d", "korvane"));
  ASSERT_FALSE(plan.ValidateSudoers("anything"));

  EXPECT_THAT(plan.takeChanges(), IsEmpty());
  EXPECT_FALSE(plan.planned());
}

TEST_F(PlanningTest, DirectoriesAndOwnershipAreCompared) {
  fs.files["/d"] = {.content = "", .mode = 0700, .owner = "root", .group = "root", .dir = true};
  ASSERT_FALSE(plan.Mkdir("/d", 0755, "korvane"));
  ASSERT_FALSE(plan.Mkdir("/new", 0755, ""));
  ASSERT_FALSE(plan.Chown("/missing", "korvane"));
  EXPECT_THAT(whats(plan.takeChanges()),
              ElementsAre("/d: mode 0700 \u2192 0755; owner root:root \u2192 korvane:korvane",
                          "create directory /new (mode 0755, owner root:root)", "/missing: owner \u2192 korvane:korvane"));
  EXPECT_TRUE(plan.planned());
}

}  // namespace
}  // namespace kdr::check
