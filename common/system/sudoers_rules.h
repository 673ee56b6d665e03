// The sudoers files read as sudo reads them, far enough to say which rules give an account
// something and where they stand. The installer edits no sudoers file but its own: it overrides
// the rules of others with a rule read after them, and names what it overrides.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::sys {

// One sudoers rule: who may run what, as whom ("customer ALL=(ALL) NOPASSWD:ALL").
struct SudoersRule {
  std::string file;
  int line = 0;          // where it starts in the file
  std::string text;      // as written: continued lines joined, runs of white space made one blank
  std::string users;     // its user list
  bool grants = false;   // not every command it names is negated: it lets someone run something
};

// What one file says, in its order: rules, user aliases and the files it includes.
struct SudoersEntry {
  enum class Kind { Rule, UserAlias, Include, IncludeDir };
  Kind kind = Kind::Rule;
  SudoersRule rule;           // Rule
  std::string name, members;  // UserAlias: one entry per alias of the line
  std::string path;           // Include, IncludeDir: as written
};

// Parses the text of one sudoers file. Defaults and the other aliases are left out; so is what
// cannot be read as a rule.
std::vector<SudoersEntry> parseSudoers(std::string_view text, const std::string& file);

// Whether a rule's command list lets anyone run anything: false when every command in it is
// negated ("!ALL").
bool grantsSomething(std::string_view commands);

// Everything sudo reads, from /etc/sudoers through its @include and @includedir lines.
struct Sudoers {
  std::vector<SudoersRule> rules;                  // in the order sudo reads them
  std::map<std::string, std::string> userAliases;  // name: members
  std::vector<std::string> files;                  // the files read, in that order
  std::vector<std::string> unread;                 // why a file could not be read, naming it
};

// Reads `path` and the files it includes through `s`. @includedir reads a directory's files in
// the order of their names, skipping names that contain a "." or end in "~", as sudo does.
// Files that cannot be read are listed in `unread` and left out.
Result<Sudoers> readSudoers(System& s, const std::string& path = "/etc/sudoers");

// A rule that gives the account something, and how its user list names the account: "" by
// name, "the group kioskops", "the alias ADMINS", "ALL".
struct SudoersGrant {
  SudoersRule rule;
  std::string through;
};

// Whether `user` belongs to `group` in the group database.
using GroupMembership = std::function<bool(const std::string& group)>;

// The rules of `sudoers` that grant `user` something, in sudo's order. A user list names the
// account when its last item that matches is not negated; user IDs and netgroups are not
// matched.
std::vector<SudoersGrant> grantsTo(const Sudoers& sudoers, const std::string& user, const GroupMembership& inGroup);

}  // namespace kdr::sys
