/*
 * Tests the path from sudoers text to the rules that give an account something. The first two
 * tests hand strings straight to grantsSomething and parseSudoers; the rest lay out files in a
 * FakeSystem and let readSudoers follow the includes, and the last passes the result on to
 * grantsTo. Order matters, because in sudo the last matching rule decides, so the expected lists
 * are compared element by element.
 */
#include "common/system/sudoers_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_system.h"

namespace kdr::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Run-as lists, tags, options such as CWD= and digests such as sha256: stand before a command and
// are not commands themselves, so "CWD=/tmp NOPASSWD: !ALL" holds one negated command and grants
// nothing. Negations cancel in pairs: "!!ALL" grants, "! ALL" does not. One plain command among
// negated ones is enough.
TEST(GrantsSomething, OnlyARuleWhoseEveryCommandIsNegatedGrantsNothing) {
  struct Case {
    const char* commands;
    bool grants;
  };
  const Case cases[] = {
      {"ALL", true},
      {"(ALL:ALL) ALL", true},
      {"(ALL) NOPASSWD:ALL", true},
      {"(ALL) NOPASSWD: ALL", true},
      {"(root) NOPASSWD: /usr/bin/apt, /usr/bin/apt-get update", true},
      {"(ALL:ALL) !ALL", false},
      {"!ALL", false},
      {"(ALL) NOPASSWD: !/bin/sh, !/bin/bash", false},
      {"(ALL) !/bin/sh, /usr/bin/id", true},
      {"(ALL) !ALL : otherhost = ALL", true},  // a second host list with a command of its own
      {"CWD=/tmp NOPASSWD: !ALL", false},
      {"sha256:0123abcd /usr/bin/id", true},
      {"(ALL) ! ALL", false},
      {"(ALL) !!ALL", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grantsSomething(c.commands), c.grants) << c.commands;
}

TEST(ParseSudoers, ReadsRulesAliasesAndIncludesAsSudoDoes) {
  const std::string text =
      "#\n# This file MUST be edited with the 'visudo' command as root.\n#\n"
      "Defaults\tenv_reset\nDefaults:customer !authenticate\n"
      "Cmnd_Alias SHELLS = /bin/sh, /bin/bash\n"
      "User_Alias KIOSK = %kioskops, customer : OPS = alice\n"
      "root\tALL=(ALL:ALL) ALL   # root may do anything\n"
      "%sudo   ALL=(ALL:ALL) \\\n    ALL\n"
      "#1000 ALL=(ALL) ALL\n"
      "alice, bob ALL = (ALL) NOPASSWD: !SHELLS\n"
      "\"%domain users\" ALL=(ALL) ALL\n"
      "@includedir /etc/sudoers.d\n#include extra\n";
  auto entries = parseSudoers(text, "/etc/sudoers");
  // Flattening the entries to strings checks kind, order and content together. Defaults and
  // Cmnd_Alias lines yield no entry, the colon in the User_Alias line yields two, and a rule's
  // text loses its trailing comment and repeated blanks.
  std::vector<std::string> seen;
  for (const auto& e : entries) {
    switch (e.kind) {
      case SudoersEntry::Kind::Rule:
        seen.push_back(fmt::format("rule {} [{}] {}{}", e.rule.line, e.rule.users, e.rule.text,
                                   e.rule.grants ? "" : " (grants nothing)"));
        break;
      case SudoersEntry::Kind::UserAlias:
        seen.push_back("alias " + e.name + " = " + e.members);
        break;
      case SudoersEntry::Kind::Include:
        seen.push_back("include " + e.path);
        break;
      case SudoersEntry::Kind::IncludeDir:
        seen.push_back("includedir " + e.path);
        break;
    }
  }
  EXPECT_THAT(seen, ElementsAre("alias KIOSK = %kioskops, customer", "alias OPS = alice",
                                "rule 8 [root] root ALL=(ALL:ALL) ALL", "rule 9 [%sudo] %sudo ALL=(ALL:ALL) ALL",
                                "rule 11 [#1000] #1000 ALL=(ALL) ALL",
                                "rule 12 [alice, bob] alice, bob ALL = (ALL) NOPASSWD: !SHELLS (grants nothing)",
                                "rule 13 [\"%domain users\"] \"%domain users\" ALL=(ALL) ALL",
                                "includedir /etc/sudoers.d", "include extra"));
}

// A machine whose sudoers tree the tests read through the fake.
struct SudoersTree : ::testing::Test {
  FakeSystem fake;
  void dir(const std::string& path) { fake.files[path] = FakeSystem::File{.dir = true}; }
  void file(const std::string& path, const std::string& content) { fake.addFile(path, content, 0440); }
  // Uses EXPECT_TRUE because the fatal ASSERT macros need a function returning void; after a
  // failed read the test goes on with an empty Sudoers.
  Sudoers read() {
    auto s = readSudoers(fake);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Sudoers{};
  }
};

// Names sort by byte value, digits before capitals before small letters: 10-ops,
// 90-cloud-init-users, README, zz-kdr-deny-customer. The rule for "last" follows them all because
// its line comes after the includedir line.
TEST_F(SudoersTree, ReadsIncludedFilesWhereTheyAreIncludedInNameOrder) {
  file("/etc/sudoers", "root ALL=(ALL:ALL) ALL\n@includedir /etc/sudoers.d\nlast ALL=ALL\n");
  dir("/etc/sudoers.d");
  file("/etc/sudoers.d/README", "# no rules here\n");
  file("/etc/sudoers.d/90-cloud-init-users", "customer ALL=(ALL) NOPASSWD:ALL\n");
  // A relative include path is looked up beside the file that names it, so "more" means
  // /etc/sudoers.d/more.
  file("/etc/sudoers.d/10-ops", "ops ALL=ALL\n#include more\n");
  file("/etc/sudoers.d/more", "more ALL=ALL\n");
  file("/etc/sudoers.d/zz-kdr-deny-customer", "customer ALL=(ALL:ALL) !ALL\n");
  // sudo skips names with a dot and backups ending in "~".
  file("/etc/sudoers.d/old.dpkg-dist", "dotted ALL=ALL\n");
  file("/etc/sudoers.d/ops~", "backup ALL=ALL\n");
  Sudoers s = read();
  std::vector<std::string> rules;
  for (const auto& r : s.rules) rules.push_back(r.file + ": " + r.text);
  EXPECT_THAT(rules, ElementsAre("/etc/sudoers: root ALL=(ALL:ALL) ALL", "/etc/sudoers.d/10-ops: ops ALL=ALL",
                                 "/etc/sudoers.d/more: more ALL=ALL",
                                 "/etc/sudoers.d/90-cloud-init-users: customer ALL=(ALL) NOPASSWD:ALL",
                                 "/etc/sudoers.d/zz-kdr-deny-customer: customer ALL=(ALL:ALL) !ALL",
                                 "/etc/sudoers: last ALL=ALL"));
  // "more" is read where 10-ops includes it, and not again in its own turn.
  EXPECT_THAT(s.files, ElementsAre("/etc/sudoers", "/etc/sudoers.d/10-ops", "/etc/sudoers.d/more",
                                   "/etc/sudoers.d/90-cloud-init-users", "/etc/sudoers.d/README",
                                   "/etc/sudoers.d/zz-kdr-deny-customer"));
  EXPECT_THAT(s.unread, IsEmpty());
}

// A missing include does not fail the whole read: the failures are listed in the order of the
// directives, with "listing" in front for a directory. A missing main file is not even listed.
TEST_F(SudoersTree, WhatCannotBeReadIsListedAndLeftOut) {
  file("/etc/sudoers", "@include /etc/sudoers.local\n@includedir /etc/sudoers.d\n");
  Sudoers s = read();
  EXPECT_THAT(s.rules, IsEmpty());
  EXPECT_THAT(s.unread, ElementsAre("open /etc/sudoers.local: no such file or directory",
                                    "listing /etc/sudoers.d: open /etc/sudoers.d: no such file or directory"));
  // No /etc/sudoers at all: sudo grants nothing, and there is nothing to read.
  FakeSystem empty;
  auto none = readSudoers(empty);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->rules, IsEmpty());
  EXPECT_THAT(none->unread, IsEmpty());
}

// In a user list the last matching item decides: "ALL, !customer" leaves customer out, "!customer,
// customer" lets it in. A rule that grants nothing is left out of the result but cancels nothing
// before it, so the %kioskops rule is still listed although a "!ALL" rule for customer follows.
TEST_F(SudoersTree, GrantsToTheAccountByNameGroupAliasOrAll) {
  file("/etc/sudoers",
       "User_Alias KIOSK = %kioskops\n"
       "User_Alias NOTKIOSK = ALL, !customer\n"
       "root ALL=(ALL:ALL) ALL\n"
       "%sudo ALL=(ALL:ALL) ALL\n"                     // customer has left the group
       "%kioskops ALL=(ALL) ALL\n"                     // a group not on the administrators' list
       "KIOSK ALL=(root) /usr/bin/apt\n"               // through an alias of that group
       "NOTKIOSK ALL=(ALL) ALL\n"                      // everyone but customer
       "ALL, !customer ALL=(ALL) ALL\n"                // the same without an alias
       "!customer, customer ALL=(ALL) /usr/bin/id\n"   // the last match decides: granted
       "customer ALL=(ALL) NOPASSWD: !ALL\n"           // grants nothing
       "ALL ALL=(ALL) NOPASSWD: /usr/bin/true\n"       // everyone
       "customer ALL=(ALL) NOPASSWD:ALL\n");
  // The group lookup grantsTo is given; sudo is not in the set, so the %sudo rule does not match.
  auto inGroup = [](const std::string& g) { return std::set<std::string>{"customer", "kioskops"}.contains(g); };
  std::vector<std::string> got;
  // The text after the bar stays empty where the rule names the account itself.
  for (const auto& g : grantsTo(read(), "customer", inGroup)) got.push_back(g.rule.text + " | " + g.through);
  EXPECT_THAT(got, ElementsAre("%kioskops ALL=(ALL) ALL | the group kioskops",
                               "KIOSK ALL=(root) /usr/bin/apt | the alias KIOSK (the group kioskops)",
                               "!customer, customer ALL=(ALL) /usr/bin/id | ",
                               "ALL ALL=(ALL) NOPASSWD: /usr/bin/true | ALL",
                               "customer ALL=(ALL) NOPASSWD:ALL | "));
}

}  // namespace
}  // namespace kdr::sys
