/*
 * These tests drive a PlanningSystem over an in-memory FakeSystem and compare the recorded texts,
 * in order, with what is expected. State is put into the fake first, then operations run on the
 * plan, and takeChanges collects the outcome; since it empties the list, a second call in a test
 * sees only newer changes. Several tests also look at the fake afterwards to show that nothing
 * reached it. An Error that converts to false means success, hence the many ASSERT_FALSE calls.
 */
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

// Drops the diffs and keeps the order, so a test can match the texts alone.
std::vector<std::string> whats(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.what);
  return out;
}

// The members depend on their order: facts is built on fs, and plan on both. The one secret is
// masked in whatever the plan records.
struct PlanningTest : ::testing::Test {
  sys::FakeSystem fs;
  FakeFacts facts{fs};
  PlanningSystem plan{fs, facts, {"s3cret"}};

  // The account has to exist in the fake for its primary group to be found; the tests expect
  // "korvane:korvane" from it.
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
  // An empty owner stands for root. In "mode and owner" the content is equal, so the change has
  // two parts and no diff; in "not readable by others" 0640 lacks the read bit for others, so the
  // change says that content differs but shows none of it.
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
    // Each case starts from an empty fake and its own planner; a shared one would still hold /f as
    // the previous case planned it and compare with that.
    fs.files.clear();
    if (c.exists) fs.files["/f"] = c.now;
    PlanningSystem p{fs, facts, {"s3cret"}};
    ASSERT_FALSE(p.WriteFile("/f", c.want, c.mode, c.owner));
    auto changes = p.takeChanges();
    EXPECT_EQ(whats(changes), c.changes);
    // The case that expects no change has no first element to read, so it is compared as an empty
    // diff.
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
  // The group "customer" is not on the fake; groupOf takes it from the planned account.
  ASSERT_FALSE(plan.WriteFile("/home/customer/a", "x", 0644, "customer"));  // its group is its own

  ASSERT_FALSE(plan.StartService("kdr-agent"));
  EXPECT_TRUE(plan.ServiceActive("kdr-agent").value());

  // Put into the fake directly, so the first removal is a real difference and the second one meets
  // only the plan's answer.
  fs.users["korvane"].groups.insert("adm");
  ASSERT_FALSE(plan.RemoveUserFromGroup("korvane", "adm"));
  EXPECT_FALSE(plan.UserInGroup("korvane", "adm").value());
  ASSERT_FALSE(plan.RemoveUserFromGroup("korvane", "adm"));  // once planned, not again
  ASSERT_FALSE(plan.RemoveUserFromGroup("korvane", "sudo"));  // not a member: nothing to do
  EXPECT_FALSE(plan.UserInGroup("customer", "sudo").value());  // a new account is in no group

  fs.addFile("/etc/old", "x");
  ASSERT_FALSE(plan.RemoveFile("/etc/old"));
  EXPECT_FALSE(plan.FileExists("/etc/old").value());
  EXPECT_FALSE(plan.ReadFile("/etc/old").has_value());

  // The repeated install, the repeated removal and the removal from sudo leave no text, so seven
  // changes remain.
  EXPECT_THAT(whats(plan.takeChanges()),
              ElementsAre("create /etc/x (mode 0644, owner root:root)", "install package telegraf",
                          "create account customer", "create /home/customer/a (mode 0644, owner customer:customer)",
                          "start service kdr-agent", "remove korvane from group adm", "remove /etc/old"));
  // The fake still holds the removed file and the group membership, and lacks the package and the
  // account: the answers above came from the plan.
  EXPECT_TRUE(fs.files.contains("/etc/old"));
  EXPECT_TRUE(fs.users["korvane"].groups.contains("adm"));
  EXPECT_FALSE(fs.packages.contains("telegraf"));
  EXPECT_FALSE(fs.users.contains("customer"));
}

TEST_F(PlanningTest, RefreshesPasswordsAndSettledStateAreNoChange) {
  fs.packages.insert("firefox");
  fs.services["ssh"] = {.enabled = true, .active = true};
  fs.users["korvane"].groups.insert("sudo");
  fs.addFile("/usr/sbin/smartctl", "");
  // Written with "=" here and asked for with "+" below, so the test also covers that both
  // spellings compare as equal.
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
  // Compared with the entry the Mkdir above planned, which has the same owner.
  ASSERT_FALSE(plan.Chown("/d", "korvane"));
  ASSERT_FALSE(plan.ValidateSudoers("anything"));

  EXPECT_THAT(plan.takeChanges(), IsEmpty());
  // planned() is not reset by takeChanges, so false here means that no call recorded anything at
  // all.
  EXPECT_FALSE(plan.planned());
}

TEST_F(PlanningTest, DirectoriesAndOwnershipAreCompared) {
  fs.files["/d"] = {.content = "", .mode = 0700, .owner = "root", .group = "root", .dir = true};
  ASSERT_FALSE(plan.Mkdir("/d", 0755, "korvane"));
  ASSERT_FALSE(plan.Mkdir("/new", 0755, ""));
  // Nothing stands at the path, so the expected text has no old owner before the arrow.
  ASSERT_FALSE(plan.Chown("/missing", "korvane"));
  EXPECT_THAT(whats(plan.takeChanges()),
              ElementsAre("/d: mode 0700 \u2192 0755; owner root:root \u2192 korvane:korvane",
                          "create directory /new (mode 0755, owner root:root)", "/missing: owner \u2192 korvane:korvane"));
  EXPECT_TRUE(plan.planned());
}

// What another user put where the installer writes: reported with the reader's reason, never
// read, and below a link already reported no second time.
TEST_F(PlanningTest, RefusedEntriesAreDriftWithTheirReasonAndNeverRead) {
  const std::string home = "/home/customer";
  fs.addUser("customer", 1001);
  // Mode 0777 would let the content into a diff if the entry were compared. An empty diff for
  // every change therefore shows that "SECRET-TARGET" was not used.
  auto planted = [&](const std::string& path, const std::string& reason) {
    fs.files[path] = {.content = "SECRET-TARGET", .mode = 0777, .owner = "customer", .group = "customer",
                      .dir = false, .refused = reason};
  };
  planted(home + "/page.html", "is a symbolic link");
  planted(home + "/fifo.html", "is a fifo");
  planted(home + "/huge.html", "is larger than 1 MiB");
  planted(home + "/.config", "is a symbolic link");
  planted(home + "/.local", "is a symbolic link");
  fs.files[home + "/big"] = {.content = "x", .mode = 0644, .owner = "root", .group = "root"};
  fs.files[home + "/big"].refused = "is larger than 1 MiB";

  ASSERT_FALSE(plan.WriteFile(home + "/page.html", "page", 0644, "customer"));
  ASSERT_FALSE(plan.WriteFile(home + "/fifo.html", "page", 0644, "customer"));
  ASSERT_FALSE(plan.WriteFile(home + "/huge.html", "page", 0644, "customer"));
  // Reports the link itself. The two calls below it then find .config already reported and plan
  // plain creations.
  ASSERT_FALSE(plan.Mkdir(home + "/.config", 0755, "customer"));
  ASSERT_FALSE(plan.Mkdir(home + "/.config/autostart", 0755, "customer"));
  ASSERT_FALSE(plan.WriteFile(home + "/.config/autostart/kiosk.desktop", "x", 0644, "customer"));
  // No earlier call has reported .local, so it is met as a link on the way, and the text names
  // both the wanted path and the link.
  ASSERT_FALSE(plan.WriteFile(home + "/.local/share/x", "x", 0644, "customer"));
  ASSERT_FALSE(plan.Chown(home + "/big", "customer"));  // only its status: the size does not matter
  // The planned page already belongs to customer, so the comparison finds no difference.
  ASSERT_FALSE(plan.Chown(home + "/page.html", "customer"));  // planned above: no second report
  auto changes = plan.takeChanges();
  EXPECT_THAT(whats(changes),
              ElementsAre(home + "/page.html: is a symbolic link; not read", home + "/fifo.html: is a fifo; not read",
                          home + "/huge.html: is larger than 1 MiB; not read",
                          home + "/.config: is a symbolic link, not a directory",
                          "create directory " + home + "/.config/autostart (mode 0755, owner customer:customer)",
                          "create " + home + "/.config/autostart/kiosk.desktop (mode 0644, owner customer:customer)",
                          home + "/.local/share/x: " + home + "/.local is a symbolic link; not following it",
                          home + "/big: owner root:root \u2192 customer:customer"));
  for (const auto& c : changes) EXPECT_EQ(c.diff, "");

  // A routine's own read of such a file fails as in a run, and is reported the same way.
  fs.addFile("/etc/conf", "SECRET-TARGET");
  fs.files["/etc/conf"].refused = "is a fifo";
  auto read = plan.ReadFile("/etc/conf");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "reading /etc/conf: /etc/conf is a fifo; not reading it");
  EXPECT_THAT(whats(plan.takeChanges()), ElementsAre("/etc/conf: is a fifo; not read"));
}

// A secret stands in a file in the form the file's format gives it; each form is masked, in the
// diff and in the change's text.
TEST_F(PlanningTest, SecretsAreMaskedInEveryFormAFileHoldsThemIn) {
  const std::string secret = "pa&ss\"w<o>\\rd\x01";
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"as it is", secret},
      {"JSON", "pa&ss\\\"w<o>\\\\rd\\u0001"},
      {"the credential file's JSON", "pa\\u0026ss\\\"w\\u003co\\u003e\\\\rd\\u0001"},
      {"quoted", "pa&ss\\\"w<o>\\\\rd\\x01"},
  };
  for (const auto& [name, form] : forms) {
    SCOPED_TRACE(name);
    fs.addFile("/etc/f", "k=" + form + "\n");
    // One planner per form, all given the decoded secret only, so the other forms must come from
    // the mask itself.
    PlanningSystem p{fs, facts, {secret}};
    ASSERT_FALSE(p.WriteFile("/etc/f", "k=other\n", 0644, ""));
    auto changes = p.takeChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].diff, "@@ -1,1 +1,1 @@\n-k=[REDACTED]\n+k=other\n");
    // The form now stands in a file name, which tests the masking of a change's text rather than
    // of its diff.
    fs.addFile("/etc/" + form, "");
    ASSERT_FALSE(p.RemoveFile("/etc/" + form));
    EXPECT_THAT(whats(p.takeChanges()), ElementsAre("remove /etc/[REDACTED]"));
  }
}

// A live process of the kiosk account that holds an administrators' group, and whatever sudo
// grants it, is drift; the plan ends the process, so the routine sees it gone.
TEST_F(PlanningTest, SessionsAndSudoGrantsOfTheKioskAccountAreDrift) {
  // Process 42 is not marked as the account's and is left out of the plan's table, though it is
  // the fake's own "self"; only 300 is returned.
  fs.processTable = {.self = 42, .startedByUser = true, .processes = {
      {.pid = 42, .ppid = 1, .command = "kdr-install", .groups = {"root"}},
      {.pid = 300, .ppid = 1, .command = "bash", .ofUser = true, .groups = {"customer", "sudo", "adm"},
       .unit = "session-4.scope"},
  }};
  fs.sudoGrants["customer"] = {"(ALL) NOPASSWD: ALL"};
  // A check is nobody's session: nothing of the account's is its own.
  auto table = plan.Processes("customer");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->self, 0);
  EXPECT_EQ(table->processes.size(), 1u);
  // Ending the sessions does not hide process 300; the first SignalProcess does, and the second,
  // with signal 9, adds no change.
  ASSERT_FALSE(plan.TerminateUser("customer"));
  ASSERT_FALSE(plan.SignalProcess("customer", 300, 15));
  ASSERT_FALSE(plan.SignalProcess("customer", 300, 9));
  EXPECT_TRUE(plan.Processes("customer")->processes.empty());
  // The fake still grants sudo to the account, yet the answer is empty; the grant appears only
  // among the changes, in quotes.
  EXPECT_TRUE(plan.SudoGrants("customer")->empty());
  ASSERT_FALSE(plan.DropSudoTimestamps("customer"));
  // The process also holds the group "customer", which is no administrators' group and so is
  // missing from the text.
  EXPECT_THAT(whats(plan.takeChanges()),
              ElementsAre("end the sessions of customer", "end process 300 (bash) of customer, which holds the groups sudo and adm",
                          "sudo grants customer \"(ALL) NOPASSWD: ALL\""));
  EXPECT_FALSE(fs.called("TerminateUser"));
  EXPECT_FALSE(fs.called("SignalProcess"));
  EXPECT_FALSE(fs.called("DropSudoTimestamps"));
}

TEST_F(PlanningTest, ADirectoryListsWhatThePlanWroteThere) {
  fs.files["/etc/sudoers.d"] = sys::FakeSystem::File{.dir = true};
  fs.addFile("/etc/sudoers.d/README", "");
  fs.addFile("/etc/sudoers.d/old", "");
  ASSERT_FALSE(plan.WriteFile("/etc/sudoers.d/zz-kdr-deny-customer", "x\n", 0440, "root"));
  ASSERT_FALSE(plan.RemoveFile("/etc/sudoers.d/old"));
  // README comes from the fake, "old" is taken out by the planned removal and the new fragment is
  // added. The names come sorted, capitals before small letters.
  EXPECT_THAT(plan.ListDirectory("/etc/sudoers.d").value(), ElementsAre("README", "zz-kdr-deny-customer"));
}

}  // namespace
}  // namespace kdr::check
