/*
 * Tests granting and denying sudo against a FakeSystem, which records calls and can be told to
 * fail one. EnsurePasswordlessSudo and DenySudo both validate their text before writing it.
 * DenySudo also reports which grants sudo reads before its rule and which after; ConfirmNoSudo
 * takes that report to explain whatever sudo still lists. The parser sudoListGrants is tested on
 * listings given as plain strings.
 */
#include "common/system/sudoers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"

namespace kdr::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The exact call list pins the order: validation comes first, then a single write with its mode
// and owner.
TEST(EnsurePasswordlessSudo, WritesTheValidatedLine) {
  FakeSystem fake;
  ASSERT_FALSE(EnsurePasswordlessSudo(fake, "korvane"));
  EXPECT_THAT(fake.calls, ElementsAre("ValidateSudoers", "WriteFile /etc/sudoers.d/korvane 0440 root"));
  const auto& file = fake.files.at("/etc/sudoers.d/korvane");
  EXPECT_EQ(file.content, "korvane ALL=(ALL) NOPASSWD: ALL\n");
  EXPECT_EQ(file.mode, 0440u);
}

TEST(EnsurePasswordlessSudo, WritesNothingVisudoRejects) {
  FakeSystem fake;
  // The fake returns this text as the operation's error; the caller must put "validating sudoers
  // for korvane: " in front and stop before writing.
  fake.failOn("ValidateSudoers", "visudo -cf /proc/42/fd/7: exit status 1: /proc/42/fd/7:1:5: syntax error");
  EXPECT_EQ(EnsurePasswordlessSudo(fake, "korvane").message(),
            "validating sudoers for korvane: visudo -cf /proc/42/fd/7: exit status 1: /proc/42/fd/7:1:5: syntax error");
  EXPECT_FALSE(fake.called("WriteFile"));
}

TEST(SudoListGrants, WhatSudoListsAfterTheLastDenialOfEverything) {
  // The Defaults lines are indented by four blanks just as the entries are, so indentation alone
  // does not mark a grant; entries begin only after the "may run the following commands" line.
  const std::string head =
      "Matching Defaults entries for customer on kiosk-01:\n    env_reset, mail_badpass,\n"
      "    secure_path=/usr/local/sbin\\:/usr/local/bin, use_pty\n\n"
      "Runas and Command-specific defaults for customer:\n    Defaults!/usr/bin/apt env_keep+=FOO\n\n"
      "User customer may run the following commands on kiosk-01:\n";
  struct Case {
    const char* name;
    std::string listing;
    std::vector<std::string> grants;
  };
  // In "denied last" the final "(ALL : ALL) !ALL" cancels both entries above it, which leaves
  // none. "(root) !ALL" has a narrower run-as list, so it cancels nothing and is itself returned.
  // In the wrapped case the line indented by eight blanks is joined to the entry above with one
  // blank.
  const Case cases[] = {
      {"not allowed", "User customer is not allowed to run sudo on kiosk-01.\n", {}},
      {"denied last", head + "    (ALL : ALL) ALL\n    (ALL) NOPASSWD: ALL\n    (ALL : ALL) !ALL\n", {}},
      {"granted after the denial", head + "    (ALL : ALL) !ALL\n    (root) /usr/bin/apt\n", {"(root) /usr/bin/apt"}},
      {"no denial", head + "    (ALL) NOPASSWD: ALL\n", {"(ALL) NOPASSWD: ALL"}},
      {"a denial for one run-as user only is none",
       head + "    (ALL : ALL) !ALL\n    (root) !ALL\n", {"(root) !ALL"}},
      {"a long entry, wrapped",
       head + "    (ALL : ALL) !ALL\n    (root) NOPASSWD: /usr/bin/apt, /usr/bin/apt-get update,\n        /usr/bin/id\n",
       {"(root) NOPASSWD: /usr/bin/apt, /usr/bin/apt-get update, /usr/bin/id"}},
  };
  for (const auto& c : cases) {
    auto grants = sudoListGrants(c.listing);
    ASSERT_TRUE(grants) << c.name << ": " << grants.error().message();
    EXPECT_EQ(*grants, c.grants) << c.name;
  }
  // Text of neither known form is an error and not an empty list, so an unexpected answer cannot
  // pass for "sudo grants nothing".
  EXPECT_EQ(sudoListGrants("sudo: unknown user nobody\n").error().message(),
            "unexpected answer: \"sudo: unknown user nobody\"");
}

// A machine whose first account is customer, set up by a cloud image and by hand.
struct Denial : ::testing::Test {
  FakeSystem fake;
  // The account is in kioskops but not in sudo, so the %sudo rule does not apply to it. Both files
  // in sudoers.d sort before zz-kdr-deny-customer, which makes the denial the last matching rule.
  Denial() {
    fake.addUser("customer", 1000);
    fake.users["customer"].groups = {"kioskops"};
    fake.addFile("/etc/sudoers", "root ALL=(ALL:ALL) ALL\n%sudo ALL=(ALL:ALL) ALL\n@includedir /etc/sudoers.d\n", 0440);
    fake.files["/etc/sudoers.d"] = FakeSystem::File{.dir = true};
    fake.addFile("/etc/sudoers.d/90-cloud-init-users", "# Created by cloud-init\ncustomer ALL=(ALL) NOPASSWD:ALL\n", 0440);
    fake.addFile("/etc/sudoers.d/kiosk", "%kioskops ALL=(ALL) ALL\n", 0440);
  }
};

TEST_F(Denial, WritesTheInstallersOwnRuleAndNamesWhatItOverrides) {
  auto d = DenySudo(fake, "customer");
  ASSERT_TRUE(d) << d.error().message();
  const auto& file = fake.files.at("/etc/sudoers.d/zz-kdr-deny-customer");
  EXPECT_EQ(file.mode, 0440u);
  EXPECT_EQ(file.owner, "root");
  // The leading newline in the expected ending requires the rule to start on a line of its own.
  EXPECT_TRUE(file.content.ends_with("\ncustomer ALL=(ALL:ALL) !ALL\n")) << file.content;
  EXPECT_EQ(fake.calls.front(), "ValidateSudoers");  // before anything is written
  EXPECT_TRUE(d->read);
  std::vector<std::string> overridden;
  for (const auto& g : d->overridden) overridden.push_back(describeGrant(g, "customer"));
  EXPECT_THAT(overridden,
              ElementsAre("/etc/sudoers.d/90-cloud-init-users grants 'customer' \"customer ALL=(ALL) NOPASSWD:ALL\"",
                          "/etc/sudoers.d/kiosk grants 'customer' \"%kioskops ALL=(ALL) ALL\" through the group kioskops"));
  EXPECT_THAT(d->after, IsEmpty());
  // The files of others are read, never written.
  EXPECT_THAT(fake.callsStartingWith("WriteFile"), ElementsAre("WriteFile /etc/sudoers.d/zz-kdr-deny-customer 0440 root"));
  EXPECT_FALSE(fake.called("RemoveFile"));
}

TEST_F(Denial, RulesReadAfterItAreNamedWhenSudoStillGrants) {
  // "zzz-late" sorts after "zz-kdr-deny-customer" because "z" is greater than "-" at the third
  // character, so sudo reads this grant last and it wins over the denial.
  fake.addFile("/etc/sudoers.d/zzz-late", "customer ALL=(root) /usr/bin/apt\n", 0440);
  auto d = DenySudo(fake, "customer");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->after.size(), 1u);
  EXPECT_EQ(d->after[0].rule.file, "/etc/sudoers.d/zzz-late");

  fake.sudoGrants["customer"] = {"(root) /usr/bin/apt"};
  EXPECT_EQ(ConfirmNoSudo(fake, "customer", *d).message(),
            "sudo still grants 'customer' \"(root) /usr/bin/apt\": rules that sudo reads after "
            "/etc/sudoers.d/zz-kdr-deny-customer decide: /etc/sudoers.d/zzz-late grants 'customer' "
            "\"customer ALL=(root) /usr/bin/apt\"; remove that grant, then run kdr-install again (the account's "
            "password is not set before)");
  // The report still names zzz-late, yet confirmation succeeds: sudo's own answer decides, and the
  // report only supplies the reason when a grant remains.
  fake.sudoGrants["customer"] = {};
  EXPECT_FALSE(ConfirmNoSudo(fake, "customer", *d));
}

TEST_F(Denial, ConfirmationSaysWhySudoStillGrants) {
  // Two reports with no later grants: in the first the denial is not read at all, in the second it
  // is read and yet sudo grants, so the source must lie outside the files.
  SudoDenial unread{.read = false, .overridden = {}, .after = {}};
  SudoDenial elsewhere{.read = true, .overridden = {}, .after = {}};
  fake.sudoGrants["customer"] = {"(ALL) ALL", "(root) /usr/bin/id"};
  EXPECT_EQ(ConfirmNoSudo(fake, "customer", unread).message(),
            "sudo still grants 'customer' \"(ALL) ALL\", \"(root) /usr/bin/id\": sudo does not read "
            "/etc/sudoers.d/zz-kdr-deny-customer: /etc/sudoers has no \"@includedir /etc/sudoers.d\" line; remove "
            "that grant, then run kdr-install again (the account's password is not set before)");
  EXPECT_THAT(ConfirmNoSudo(fake, "customer", elsewhere).message(),
              ::testing::HasSubstr("in no sudoers file kdr-install reads (sudo's other sources, such as LDAP or SSSD"));
  // Failing to ask sudo is an error too, never taken as confirmation.
  fake.failOn("SudoGrants", "sudo -n -l -U customer: exit status 1: sudo: unknown user customer");
  EXPECT_EQ(ConfirmNoSudo(fake, "customer", elsewhere).message(),
            "asking sudo what it grants \"customer\": sudo -n -l -U customer: exit status 1: sudo: unknown user customer");

  // A file sudo does not read (no includedir): whatever grants counts as after it.
  fake.files["/etc/sudoers"].content = "customer ALL=(ALL) ALL\n";
  auto d = DenySudo(fake, "customer");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->read);
  EXPECT_THAT(d->overridden, IsEmpty());
  ASSERT_EQ(d->after.size(), 1u);
  EXPECT_EQ(d->after[0].rule.file, "/etc/sudoers");
}

TEST_F(Denial, NothingIsWrittenWhenVisudoRejectsIt) {
  fake.failOn("ValidateSudoers", "visudo -cf /dev/fd/3: exit status 1: syntax error");
  EXPECT_EQ(DenySudo(fake, "customer").error().message(),
            "validating sudoers for customer: visudo -cf /dev/fd/3: exit status 1: syntax error");
  EXPECT_FALSE(fake.files.contains("/etc/sudoers.d/zz-kdr-deny-customer"));
}

}  // namespace
}  // namespace kdr::sys
