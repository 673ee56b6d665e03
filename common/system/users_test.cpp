/*
 * Checks the account functions without changing an account of the machine. ExecSystem runs against
 * FakeTools, where short shell scripts take the place of chpasswd and getent and the calls are
 * recorded, so arguments, input and error texts can be compared exactly. The Ensure helpers and
 * LeaveAdminGroups run against FakeSystem, whose call log shows which steps were taken and in what
 * order. A step made to fail with failOn must come back with its message unchanged and end the
 * sequence. One test reads the real user database and counts on little more than root being there.
 */
#include "common/system/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_system.h"
#include "tests/support/fake_tools.h"

namespace kdr::sys {
namespace {

using testing::FakeTools;
using testing::readText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(SetPassword, FeedsOneChpasswdLine) {
  FakeTools tools;
  tools.add("chpasswd", "/bin/cat > \"${0%/*}/input\"");
  ExecSystem sys;
  ASSERT_FALSE(sys.SetPassword("korvane", "s3cret: with colon"));
  // The recorded call has no arguments: the password goes in on standard input, since a command
  // line can be read by other users in the process list.
  EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{{"chpasswd"}}));
  // The password is passed on as it is, colon included, because only the first colon on the line
  // separates it from the name. The line break ends the record.
  EXPECT_EQ(readText(tools.dir.file("input")), "korvane:s3cret: with colon\n");

  // The script reads its input to the end before failing, so the writer doesn't meet a closed
  // pipe. It complains on standard output, and the text still has to appear in the error.
  tools.add("chpasswd", "/bin/cat > /dev/null; echo 'chpasswd: line 1: user korvane does not exist'; exit 1");
  EXPECT_EQ(sys.SetPassword("korvane", "s3cret").message(),
            "chpasswd : exit status 1: chpasswd: line 1: user korvane does not exist");
}

// chpasswd takes one "name:password" record per line. The password "pw-secret\nroot:x" would
// therefore make a second record that sets root's password to "x", and a colon in the name would
// move the point where the line is split.
TEST(SetPassword, RefusesWhatCannotBeOneLineWithoutShowingThePassword) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string err;
  };
  const std::string nameErr = "the user name cannot be passed to chpasswd (it contains ':', a line break or a NUL byte)";
  const std::string pwErr = "the password cannot be passed to chpasswd (it contains a line break or a NUL byte)";
  // The NUL case gives its length, 9 + 1 + 4 = 14, because a string built from the bare literal
  // would end before the NUL byte.
  const Case cases[] = {
      {"colon in name", "root:x", "pw-secret", "setting password for \"root:x\": " + nameErr},
      {"newline in name", "bob\nroot", "pw-secret", "setting password for \"bob\\nroot\": " + nameErr},
      {"carriage return in name", "bob\r", "pw-secret", "setting password for \"bob\\r\": " + nameErr},
      {"newline in password", "bob", "pw-secret\nroot:x", "setting password for \"bob\": " + pwErr},
      {"carriage return in password", "bob", "pw-secret\r", "setting password for \"bob\": " + pwErr},
      {"NUL in password", "bob", std::string("pw-secret\0tail", 14), "setting password for \"bob\": " + pwErr},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    // The fake tool would succeed, so the error can only come from the check made before anything
    // is run; the empty call list below confirms it.
    tools.add("chpasswd", "exit 0");
    ExecSystem sys;
    Error err = sys.SetPassword(c.user, c.password);
    EXPECT_EQ(err.message(), c.err) << c.name;
    EXPECT_THAT(err.message(), Not(HasSubstr("pw-secret"))) << c.name;
    EXPECT_THAT(tools.calls(), IsEmpty()) << c.name;
  }
}

TEST(LoginShell, SeventhFieldOfTheEntry) {
  struct Case {
    const char* name;
    const char* body;
    std::string shell;
    std::string err;
  };
  // The name in the entry isn't compared with the one asked for: the entries of "customer" and "a"
  // are accepted for korvane. The last case has no colons and so no seventh field; its text is
  // quoted in the error without the blanks around it.
  const Case cases[] = {
      {"bash", "echo 'korvane:x:1000:1000:,,,:/home/korvane:/bin/bash'", "/bin/bash", ""},
      {"empty shell field", "echo 'customer:x:1001:1001::/home/customer:'", "", ""},
      {"stderr is not part of it", "echo 'warning' >&2; echo 'a:x:1:1::/:/bin/sh'", "/bin/sh", ""},
      {"missing account", "exit 2", "", "getent passwd korvane: exit status 2"},
      {"garbage", "echo ' not an entry '", "",
       "unexpected passwd entry for \"korvane\": \"not an entry\""},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.add("getent", c.body);
    ExecSystem sys;
    auto shell = sys.LoginShell("korvane");
    // An empty shell is a valid result, so the error text decides which outcome a case expects.
    if (c.err.empty()) {
      EXPECT_EQ(shell, c.shell) << c.name;
    } else {
      ASSERT_FALSE(shell.has_value()) << c.name;
      EXPECT_EQ(shell.error().message(), c.err) << c.name;
    }
  }
}

TEST(Accounts, LookupsOfThisMachine) {
  ExecSystem sys;
  EXPECT_EQ(sys.UserExists("root"), true);
  EXPECT_EQ(sys.UserExists("no-such-user-kdr"), false);
  EXPECT_EQ(sys.GroupExists("root"), true);
  EXPECT_EQ(sys.GroupExists("no-such-group-kdr"), false);
  EXPECT_EQ(sys.UserInGroup("root", "root"), true);  // the primary group
  // An unknown group or account makes the answer false, not an error.
  EXPECT_EQ(sys.UserInGroup("root", "no-such-group-kdr"), false);
  EXPECT_EQ(sys.UserInGroup("no-such-user-kdr", "root"), false);
  EXPECT_EQ(sys.Owner("/"), "root");
  EXPECT_EQ(sys.Owner("/no/such/path"), "");
  EXPECT_EQ(lookupUserId(0)->name, "root");
  // 4294967290 is 2^32 - 6, a valid 32-bit id that no account is expected to have. It stays clear
  // of 4294967295, which is (uid_t)-1 and has a special meaning in system calls.
  EXPECT_TRUE(is(lookupGroupId(4294967290u).error(), ErrUnknownAccount));
  EXPECT_EQ(lookupUserId(4294967290u).error().message(), "user: unknown userid 4294967290");
}

TEST(EnsureUser, CreatesOnlyAMissingAccount) {
  FakeSystem fake;
  // Home and shell differ from the options passed below, so an attempt to bring the account in
  // line with them would show in the call log.
  fake.addUser("korvane", 1000, "/srv/other", "/bin/sh");
  fake.files["/srv/other"] = {.content = "", .mode = 0750, .owner = "korvane", .group = "korvane", .dir = true};
  ASSERT_FALSE(EnsureUser(fake, "korvane", {"/home/korvane", "/bin/bash", false, true}));
  EXPECT_THAT(fake.calls, ElementsAre("UserExists korvane", "HomeDir korvane", "FileExists /srv/other"));
  fake.calls.clear();
  // Without CreateHome the home isn't even looked up: knowing that the account exists is enough.
  ASSERT_FALSE(EnsureUser(fake, "korvane", {"/home/korvane", "/bin/bash", false, false}));
  EXPECT_THAT(fake.calls, ElementsAre("UserExists korvane"));

  ASSERT_FALSE(EnsureUser(fake, "customer", {"", "", false, true}));
  EXPECT_TRUE(fake.called("CreateUser customer"));

  FakeSystem failing;
  failing.failOn("UserExists", "looking up user \"x\": boom");
  // A failed lookup must not be taken for a missing account, or an account would be created on top
  // of an unknown state.
  EXPECT_EQ(EnsureUser(failing, "x", {}).message(), "looking up user \"x\": boom");
  EXPECT_FALSE(failing.called("CreateUser"));
}

// useradd cut short after it wrote the account: the account is there, its home is not. The
// home made is the one the user database names, wherever that is and whatever the options say.
TEST(EnsureUser, GivesAnAccountCutShortTheHomeItHas) {
  struct Case {
    std::string home;        // as the user database names it
    UserOptions opts;
    std::string createHome;  // the call made, or empty for none
  };
  // The third case sets the option against the database, and the database wins. "/nonexistent" is
  // the path Debian gives accounts that are meant to have no home, so none is made for it.
  for (const Case& c : {
           Case{"/home/customer", {.CreateHome = true}, "CreateHome customer /home/customer"},
           Case{"/srv/kiosk/customer", {.CreateHome = true}, "CreateHome customer /srv/kiosk/customer"},
           Case{"/srv/kiosk/customer", {.Home = "/home/customer", .CreateHome = true},
                "CreateHome customer /srv/kiosk/customer"},
           Case{"/nonexistent", {.CreateHome = true}, ""},
           Case{"/srv/kiosk/customer", {.CreateHome = false}, ""},
       }) {
    FakeSystem fake;
    // Only the account is registered, not a file entry for its home, so FileExists finds the home
    // missing.
    fake.addUser("customer", 1001, c.home);
    ASSERT_FALSE(EnsureUser(fake, "customer", c.opts)) << c.home;
    EXPECT_EQ(fake.callsStartingWith("CreateHome"),
              c.createHome.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.createHome})
        << c.home;
    EXPECT_FALSE(fake.called("CreateUser")) << c.home;
  }
  // A home that is there is left alone.
  FakeSystem fake;
  fake.addUser("customer", 1001, "/srv/kiosk/customer");
  fake.files["/srv/kiosk/customer"] = {.content = "", .mode = 0750, .owner = "customer", .group = "customer", .dir = true};
  ASSERT_FALSE(EnsureUser(fake, "customer", {.CreateHome = true}));
  EXPECT_THAT(fake.calls, ElementsAre("UserExists customer", "HomeDir customer", "FileExists /srv/kiosk/customer"));
}

TEST(LeaveAdminGroups, LeavesEveryAdministratorsGroupAndNoOther) {
  FakeSystem fake;
  fake.addUser("customer", 1001);
  fake.users["customer"].groups = {"adm", "audio", "lpadmin", "plugdev", "sudo"};
  auto left = LeaveAdminGroups(fake, "customer");
  ASSERT_TRUE(left) << left.error().message();
  // The groups come back in the order they are tried, not in the alphabetical order of the set
  // they are stored in.
  EXPECT_THAT(*left, ElementsAre("sudo", "adm", "lpadmin"));
  EXPECT_EQ(fake.users["customer"].groups, (std::set<std::string>{"audio", "plugdev"}));
  EXPECT_THAT(fake.callsStartingWith("RemoveUserFromGroup"),
              ElementsAre("RemoveUserFromGroup customer sudo", "RemoveUserFromGroup customer adm",
                          "RemoveUserFromGroup customer lpadmin"));
  // Each administrators' group is asked about once, also those the account isn't in.
  EXPECT_EQ(fake.callsStartingWith("UserInGroup").size(), adminGroups.size());

  // Again: nothing left to leave.
  fake.calls.clear();
  EXPECT_THAT(LeaveAdminGroups(fake, "customer").value(), ElementsAre());
  EXPECT_FALSE(fake.called("RemoveUserFromGroup"));

  // The first failure ends it.
  fake.users["customer"].groups = {"sudo", "adm"};
  // sudo is tried before adm, so failing there must leave adm in place, as the set below shows.
  fake.failOn("RemoveUserFromGroup customer sudo", "gpasswd -d customer sudo: exit status 3");
  auto failed = LeaveAdminGroups(fake, "customer");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "gpasswd -d customer sudo: exit status 3");
  EXPECT_EQ(fake.users["customer"].groups, (std::set<std::string>{"adm", "sudo"}));
}

TEST(EnsureLoginShell, ChangesOnlyADifferentShell) {
  FakeSystem fake;
  fake.addUser("customer", 1001, "", "/bin/bash");
  ASSERT_FALSE(EnsureLoginShell(fake, "customer", "/bin/bash"));
  EXPECT_FALSE(fake.called("SetLoginShell"));
  // An empty shell counts as different from /bin/bash and is replaced.
  fake.users["customer"].shell = "";
  ASSERT_FALSE(EnsureLoginShell(fake, "customer", "/bin/bash"));
  EXPECT_THAT(fake.callsStartingWith("SetLoginShell"), ElementsAre("SetLoginShell customer /bin/bash"));
  // The current shell is read first, so for a missing account the error is that of getent, not of
  // a change.
  EXPECT_EQ(EnsureLoginShell(fake, "nobody-here", "/bin/bash").message(),
            "getent passwd nobody-here: exit status 2");
}

TEST(EnsureSkeleton, ThreeDirectoriesInOrderStoppingAtTheFirstFailure) {
  FakeSystem fake;
  // The trailing slash here and the double one further down must not show in the paths passed to
  // Mkdir.
  ASSERT_FALSE(EnsureSkeleton(fake, "/home/korvane/", "korvane"));
  EXPECT_THAT(fake.calls, ElementsAre("Mkdir /home/korvane/packages 0755 korvane",
                                      "Mkdir /home/korvane/measurements 0755 korvane",
                                      "Mkdir /home/korvane/configuration 0755 korvane"));

  FakeSystem failing;
  // The whole text of the call is given, so only the second directory fails; configuration must
  // then not be tried.
  failing.failOn("Mkdir /home/korvane/measurements 0755 korvane", "creating x: boom");
  EXPECT_EQ(EnsureSkeleton(failing, "/home//korvane", "korvane").message(), "creating x: boom");
  EXPECT_THAT(failing.calls, ElementsAre("Mkdir /home/korvane/packages 0755 korvane",
                                         "Mkdir /home/korvane/measurements 0755 korvane"));
}

}  // namespace
}  // namespace kdr::sys
