// Accounts created and changed with the real useradd, usermod and chpasswd, inside the sandbox.
#include "common/system/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/sandbox.h"

namespace kdr::sys {
namespace {

using testing::readText;
using testing::sh;
using testing::statOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The option values stand in the order home, shell, system account, create home. The three
// accounts differ in them, so an option that is dropped or swapped on its way to useradd shows up
// in the home, the shell or the uid.
TEST(SandboxUsers, CreateUserWithEachOptionSet) {
  ExecSystem sys;
  ASSERT_FALSE(sys.CreateUser("ucustomer", {"", "", false, true}));
  ASSERT_FALSE(sys.CreateUser("ukorvane", {"/home/ukorvane", "/bin/bash", false, true}));
  ASSERT_FALSE(sys.CreateUser("usystem", {"", "", true, false}));

  auto customer = lookupUser("ucustomer");
  ASSERT_TRUE(customer.has_value());
  EXPECT_TRUE(statOf(customer->home).dir);
  EXPECT_EQ(statOf(customer->home).uid, customer->uid);

  auto korvane = lookupUser("ukorvane");
  ASSERT_TRUE(korvane.has_value());
  EXPECT_EQ(korvane->home, "/home/ukorvane");
  EXPECT_EQ(korvane->shell, "/bin/bash");
  EXPECT_EQ(lookupGroupId(korvane->gid)->name, "ukorvane");
  // With the usual login.defs, useradd gives ordinary accounts uids from 1000 up and system
  // accounts uids below that. This check and the one on usystem together show that the system flag
  // arrives.
  EXPECT_GE(korvane->uid, 1000u);

  auto system = lookupUser("usystem");
  ASSERT_TRUE(system.has_value());
  EXPECT_LT(system->uid, 1000u);
  // The user database names a home for this account too, but without the create-home option no
  // directory is made there.
  EXPECT_FALSE(statOf(system->home).exists);

  EXPECT_EQ(sys.UserExists("ukorvane"), true);
  EXPECT_EQ(sys.GroupExists("ukorvane"), true);
  // Unlike EnsureUser, CreateUser doesn't accept an account that is already there: useradd ends
  // with status 9, its code for a name in use. Only the start of the message is compared, as what
  // follows the status is the tool's own wording.
  Error again = sys.CreateUser("ukorvane", {"/home/ukorvane", "/bin/bash", false, true});
  EXPECT_THAT(again.message(),
              StartsWith("useradd --create-home --home-dir /home/ukorvane --shell /bin/bash ukorvane: exit status 9: "));
}

TEST(SandboxUsers, EnsureHelpersAreIdempotent) {
  ExecSystem sys;
  ASSERT_FALSE(EnsureUser(sys, "uensure", {"/home/uensure", "/bin/bash", false, true}));
  // An existing account is left as it is, whatever the options say.
  ASSERT_FALSE(EnsureUser(sys, "uensure", {"/elsewhere", "/bin/sh", true, false}));
  EXPECT_EQ(lookupUser("uensure")->home, "/home/uensure");

  ASSERT_FALSE(EnsureLoginShell(sys, "uensure", "/bin/sh"));
  EXPECT_EQ(sys.LoginShell("uensure"), "/bin/sh");
  ASSERT_FALSE(EnsureLoginShell(sys, "uensure", "/bin/sh"));

  ASSERT_FALSE(EnsureUserInGroup(sys, "uensure", "disk"));
  ASSERT_FALSE(EnsureUserInGroup(sys, "uensure", "disk"));  // again: still fine
  // A plain "usermod -G audio" would replace the supplementary groups and so drop disk. Finding
  // both names in the output of id shows that the new group was appended.
  ASSERT_FALSE(sys.AddUserToGroup("uensure", "audio"));
  std::string groups = sh("id -nG uensure");
  EXPECT_THAT(groups, HasSubstr("disk"));
  EXPECT_THAT(groups, HasSubstr("audio"));  // other memberships stay

  // The skeleton, then repaired after someone changed a directory.
  ASSERT_FALSE(EnsureSkeleton(sys, "/home/uensure", "uensure"));
  // Both owner and mode are spoiled, so the second EnsureSkeleton has to restore the two of them
  // on a directory that exists, not just create missing ones.
  sh("chown root:root /home/uensure/measurements && chmod 0700 /home/uensure/measurements");
  ASSERT_FALSE(EnsureSkeleton(sys, "/home/uensure", "uensure"));
  uid_t uid = lookupUser("uensure")->uid;
  for (const char* name : {"packages", "measurements", "configuration"}) {
    auto st = statOf(std::string("/home/uensure/") + name);
    EXPECT_TRUE(st.dir) << name;
    EXPECT_EQ(st.mode, 0755u) << name;
    EXPECT_EQ(st.uid, uid) << name;
  }
}

// useradd cut short after it wrote the account leaves it without a home; ensuring the account
// makes the home useradd would have made, where the user database names it, also over what an
// attempt cut short left, and no other.
TEST(SandboxUsers, AnAccountCutShortGetsTheHomeUseraddWouldHaveMade) {
  ExecSystem sys;
  // The reference: useradd makes this home in one go, and its mode and contents are what the
  // repaired homes are compared with.
  sh("useradd --create-home ufull");
  struct Case {
    const char* name;
    std::string useradd;  // how the account was made, without its home
    std::string home;
  };
  // The second home lies outside /home, so a repair that built the path from the account name
  // would miss it. Its parent is made first, so that only the home itself is missing.
  for (const Case& c : {Case{"uhalf", "useradd --shell /bin/bash uhalf", "/home/uhalf"},
                        Case{"uaway", "mkdir -p /srv/homes && useradd --home-dir /srv/homes/uaway uaway",
                             "/srv/homes/uaway"}}) {
    SCOPED_TRACE(c.name);
    // The leftover directory holds an entry "stale" that /etc/skel doesn't have. If the repair
    // built on it instead of starting afresh, ./stale would turn up in the listing compared below.
    sh(c.useradd + " && mkdir -p " + c.home + ".kdr-new/stale");
    ASSERT_FALSE(EnsureUser(sys, c.name, {"", "", false, true}));
    uid_t uid = lookupUser(c.name)->uid;
    auto home = statOf(c.home);
    EXPECT_TRUE(home.dir);
    EXPECT_EQ(home.uid, uid);
    EXPECT_EQ(home.mode, statOf("/home/ufull").mode);
    // Changing into each home first makes the listed paths relative and so comparable between
    // accounts; sorting removes the order in which the directory happens to return its entries.
    EXPECT_EQ(sh("cd " + c.home + " && find . | sort"), sh("cd /home/ufull && find . | sort"));
    EXPECT_EQ(readText(c.home + "/.bashrc"), readText("/etc/skel/.bashrc"));
    EXPECT_EQ(statOf(c.home + "/.bashrc").uid, uid);
    EXPECT_FALSE(std::filesystem::exists(c.home + ".kdr-new"));
    if (c.home != "/home/" + std::string(c.name)) {
      EXPECT_FALSE(std::filesystem::exists("/home/" + std::string(c.name))) << "a second home";
    }
  }
}

TEST(SandboxUsers, LoginShellFromGetent) {
  ExecSystem sys;
  // An account that is already there is kept, as useradd would fail on it.
  sh("id unoshell >/dev/null 2>&1 || useradd unoshell");
  sh("usermod -s '' unoshell");
  // The shell is the last field of a passwd entry, so an entry ending in a colon has none.
  // LoginShell reports that as an empty value, while a missing account is an error: getent ends
  // with status 2 when it doesn't find the key.
  EXPECT_THAT(sh("getent passwd unoshell"), ::testing::EndsWith(":\n"));
  EXPECT_EQ(sys.LoginShell("unoshell"), "");
  auto missing = sys.LoginShell("unobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "getent passwd unobody: exit status 2");
}

TEST(SandboxUsers, SetPasswordStoresAHashAndNeverShowsThePassword) {
  ExecSystem sys;
  sh("id upass >/dev/null 2>&1 || useradd upass");
  // chpasswd splits its line at the first colon, so the colon and the blanks in here belong to the
  // password.
  const std::string password = "Horse staple: 42";
  ASSERT_FALSE(sys.SetPassword("upass", password));
  std::string entry = sh("getent shadow upass");
  // The second field of a shadow entry holds the hash, which starts with "$" in the crypt formats
  // that name their method.
  EXPECT_THAT(entry, StartsWith("upass:$"));
  EXPECT_THAT(entry, Not(HasSubstr(password)));

  Error err = sys.SetPassword("unobody", password);
  EXPECT_THAT(err.message(), StartsWith("chpasswd : exit status 1: "));
  EXPECT_THAT(err.message(), Not(HasSubstr(password)));
  // A fragment is looked for as well, so that a message quoting just a part of the password fails
  // too.
  EXPECT_THAT(err.message(), Not(HasSubstr("staple")));
}

TEST(SandboxUsers, GroupMembershipFromTheGroupDatabaseAndGpasswd) {
  ExecSystem sys;
  sh("id uadmin >/dev/null 2>&1 || useradd --groups sudo,adm uadmin");
  EXPECT_EQ(sys.UserInGroup("uadmin", "sudo"), true);
  // Membership through the primary group stands in the passwd entry's gid, not in the group's
  // member list, so a look at that list alone would answer false.
  EXPECT_EQ(sys.UserInGroup("uadmin", "uadmin"), true);  // its primary group
  EXPECT_EQ(sys.UserInGroup("uadmin", "disk"), false);
  EXPECT_EQ(sys.UserInGroup("uadmin", "no-such-group"), false);
  EXPECT_EQ(sys.UserInGroup("unobody", "sudo"), false);

  ASSERT_FALSE(sys.RemoveUserFromGroup("uadmin", "sudo"));
  EXPECT_EQ(sys.UserInGroup("uadmin", "sudo"), false);
  EXPECT_EQ(sh("id -nG uadmin"), "uadmin adm\n");  // the other membership stays
  // gshadow keeps a member list of its own next to the one in the group file; the removal has to
  // reach both.
  EXPECT_THAT(sh("getent gshadow sudo"), Not(HasSubstr("uadmin")));

  // This refusal carries no command line or exit status, unlike the next one, where the failure of
  // gpasswd for an account that isn't a member is passed on.
  Error primary = sys.RemoveUserFromGroup("uadmin", "uadmin");
  EXPECT_EQ(primary.message(),
            "removing uadmin from group uadmin: it is the account's primary group; give it another one first "
            "(usermod -g GROUP uadmin)");
  Error notMember = sys.RemoveUserFromGroup("uadmin", "disk");
  EXPECT_THAT(notMember.message(), StartsWith("gpasswd -d uadmin disk: exit status 3: "));
}

}  // namespace
}  // namespace kdr::sys
