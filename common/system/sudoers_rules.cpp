/*
 * Reads the sudoers files in sudo's order and tells which rules give an account something. Reader
 * follows the include lines from the first file and has parseSudoers turn each text into entries,
 * which it gathers into one Sudoers: rules in reading order, aliases by name. parseSudoers joins
 * continued lines, drops comments, splits a rule at its user list and first "=", and has
 * grantsSomething judge the commands. grantsTo then runs Matcher over the user lists of the
 * granting rules. Aliases are resolved only at that point, so a rule may stand before the alias it
 * uses.
 */
#include "common/system/sudoers_rules.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/base/text.h"
#include "common/system/files.h"

namespace kdr::sys {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
// The form of an alias name: "ADMINS_2" passes, "Admins" and "_A" do not. "ALL" passes as well, so
// callers that treat it specially must test for it first.
bool isUpperName(std::string_view s) {
  if (s.empty() || !std::isupper(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'; });
}

// The file's logical lines: a line ending in a backslash goes on in the next one.
struct Logical {
  int line;
  std::string text;
};
std::vector<Logical> logicalLines(std::string_view text) {
  std::vector<Logical> out;
  int number = 0;
  std::string current;
  int start = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    if (current.empty()) start = number;
    std::size_t slashes = 0;
    while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
    // Only an odd number of trailing backslashes continues the line; in an even number each one
    // escapes another.
    if (slashes % 2 == 1) {
      current.append(line.substr(0, line.size() - 1));
      // The blank keeps words of the two lines apart. It also keeps current from being empty after
      // a line that is only a backslash, so start is not moved.
      current += ' ';
      continue;
    }
    current.append(line);
    out.push_back({start, std::move(current)});
    current.clear();
  }
  // The text ended in a continued line: what was gathered is still a line.
  if (!current.empty()) out.push_back({start, std::move(current)});
  return out;
}

// `line` without its comment. A "#" begins one unless it is quoted or escaped, or stands where
// a name may, followed by a digit ("#1000", a user ID).
std::string withoutComment(std::string_view line) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // An escaped character is copied together with its backslash, so an escaped "#" or quote has
    // no effect on the tests below.
    if (c == '\\' && i + 1 < line.size()) {
      out += c;
      out += line[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == '#' && !quoted) {
      // In "(#0) ls" the "#" follows a parenthesis and precedes a digit, so it stays; in "ALL #
      // note" no digit follows, and the rest is cut.
      bool atName = out.empty() || isBlank(out.back()) || std::string_view(",(!=:").find(out.back()) != std::string_view::npos;
      bool digit = i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]));
      if (!(atName && digit)) break;
    }
    out += c;
  }
  return out;
}

std::string collapsed(std::string_view s) {
  std::string out;
  for (char c : trimSpace(s)) {
    if (isBlank(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The position of the first `c` in `s` from `from` that is not quoted, escaped or in
// parentheses; npos when there is none.
std::size_t findTop(std::string_view s, char c, std::size_t from = 0) {
  bool quoted = false;
  int depth = 0;
  // The scan begins unquoted and at depth 0, so from must lie outside quotes and parentheses. The
  // result counts from the start of s: a comma sought in "(a,b) x,y" is found at 7.
  for (std::size_t i = from; i < s.size(); ++i) {
    char x = s[i];
    if (x == '\\') {
      ++i;
      continue;
    }
    if (x == '"') quoted = !quoted;
    if (quoted) continue;
    if (x == '(') ++depth;
    // A stray ")" must not take depth below 0, or nothing after it would match.
    if (x == ')' && depth > 0) --depth;
    if (x == c && depth == 0) return i;
  }
  return std::string_view::npos;
}

// Gives at least one piece, and empty ones for neighbouring separators. The pieces are views into
// s, so its text must outlive them.
std::vector<std::string_view> splitTop(std::string_view s, char c) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = findTop(s, c);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Where the user list of a rule ends: after its last item, before the host list.
std::size_t userListEnd(std::string_view s) {
  // For "bob, %ops ALL=(ALL) ALL" the comma after bob leads to another item; after %ops comes a
  // host instead of a comma, so the result is 9, the end of %ops.
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && isBlank(s[i])) ++i;
  };
  while (true) {
    skipBlanks();
    while (i < s.size() && s[i] == '!') {
      ++i;
      skipBlanks();
    }
    if (i < s.size() && s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else {
      for (; i < s.size() && !isBlank(s[i]) && s[i] != ',' && s[i] != '='; ++i) {
        if (s[i] == '\\') ++i;
      }
    }
    // Skipping an escaped character or a missing closing quote can move i past the end of the
    // text.
    std::size_t end = std::min(i, s.size());
    skipBlanks();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    return end;
  }
}

// Words that may stand before a command, which grantsSomething skips. One that is not in these
// sets is taken for a command itself, so an unknown tag before "!ALL" makes the rule count as
// granting.
const std::set<std::string_view> tags{"NOPASSWD", "PASSWD", "NOEXEC", "EXEC", "SETENV", "NOSETENV", "LOG_INPUT",
                                      "NOLOG_INPUT", "LOG_OUTPUT", "NOLOG_OUTPUT", "MAIL", "NOMAIL", "FOLLOW",
                                      "NOFOLLOW", "INTERCEPT", "NOINTERCEPT"};
const std::set<std::string_view> options{"ROLE", "TYPE", "CWD", "CHROOT", "NOTBEFORE", "NOTAFTER",
                                         "TIMEOUT", "APPARMOR_PROFILE", "PRIVS", "LIMITPRIVS"};
const std::set<std::string_view> digests{"sha224", "sha256", "sha384", "sha512"};

// The directive a logical line starts with, and the rest.
bool directive(std::string_view line, std::string_view name, std::string& rest) {
  if (!line.starts_with(name)) return false;
  std::string_view after = line.substr(name.size());
  // The name must end here: "@include" does not match "@includedir /x", whichever of them is tried
  // first.
  if (!after.empty() && !isBlank(after[0])) return false;
  rest = std::string(trimSpace(after));
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
  return true;
}

bool keyword(std::string_view line, std::string_view name) {
  if (!line.starts_with(name)) return false;
  std::string_view after = line.substr(name.size());
  // Defaults may have its scope attached without a blank, as in "Defaults:bob" or
  // "Defaults!/bin/ls".
  return after.empty() || isBlank(after[0]) || (name == "Defaults" && std::string_view(":@!>").find(after[0]) != std::string_view::npos);
}

}  // namespace

// Takes the text after a rule's first "=". Each round skips one prefix or judges one command, and
// the first command that is not negated ends it with true. In "(ALL) NOPASSWD: !/bin/su, /bin/ls"
// the run-as list and the tag are skipped, /bin/su is negated, and /bin/ls gives true.
bool grantsSomething(std::string_view s) {
  std::size_t i = 0;
  bool hostList = false;
  auto skipBlanks = [&] {
    while (i < s.size() && isBlank(s[i])) ++i;
  };
  while (true) {
    skipBlanks();
    if (i >= s.size()) return false;
    if (hostList) {  // after a ":", another "Host_List =" begins
      auto eq = findTop(s, '=', i);
      if (eq == std::string_view::npos) return false;
      i = eq + 1;
      hostList = false;
      continue;
    }
    if (s[i] == '(') {  // the run-as list
      auto close = s.find(')', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      continue;
    }
    std::size_t w = i;
    while (w < s.size() && (std::isalnum(static_cast<unsigned char>(s[w])) || s[w] == '_')) ++w;
    std::string_view word = s.substr(i, w - i);
    std::size_t after = w;
    while (after < s.size() && isBlank(s[after])) ++after;
    if (after < s.size() && s[after] == ':' && tags.contains(word)) {
      i = after + 1;
      continue;
    }
    if (after < s.size() && s[after] == '=' && options.contains(word)) {
      i = after + 1;
      skipBlanks();
      while (i < s.size() && !isBlank(s[i])) ++i;
      continue;
    }
    if (w < s.size() && s[w] == ':' && digests.contains(word)) {  // "sha256:<digest> /bin/ls"
      i = w + 1;
      while (i < s.size() && !isBlank(s[i])) ++i;
      continue;
    }
    bool negated = false;
    while (i < s.size() && (s[i] == '!' || isBlank(s[i]))) {
      // Each "!" turns the meaning round, so "!!ALL" grants.
      if (s[i] == '!') negated = !negated;
      ++i;
    }
    if (i >= s.size()) return false;
    if (!negated) return true;
    auto comma = findTop(s, ',', i), colon = findTop(s, ':', i);
    if (comma == std::string_view::npos && colon == std::string_view::npos) return false;
    // npos is the largest value, so a separator that is missing loses both comparisons. In "!ALL :
    // web = /bin/ls" the colon comes first, "web =" is skipped as a host list, and /bin/ls then
    // counts.
    if (colon < comma) hostList = true;
    i = std::min(comma, colon) + 1;
  }
}

std::vector<SudoersEntry> parseSudoers(std::string_view text, const std::string& file) {
  std::vector<SudoersEntry> out;
  for (const Logical& logical : logicalLines(text)) {
    std::string_view raw = trimSpace(logical.text);
    std::string rest;
    // The include directives begin with "#" too: look for them before comments go.
    if (directive(raw, "@includedir", rest) || directive(raw, "#includedir", rest)) {
      out.push_back({.kind = SudoersEntry::Kind::IncludeDir, .path = rest});
      continue;
    }
    if (directive(raw, "@include", rest) || directive(raw, "#include", rest)) {
      out.push_back({.kind = SudoersEntry::Kind::Include, .path = rest});
      continue;
    }
    std::string line = collapsed(withoutComment(raw));
    if (line.empty() || keyword(line, "Defaults") || keyword(line, "Runas_Alias") || keyword(line, "Host_Alias") ||
        keyword(line, "Cmnd_Alias") || keyword(line, "Cmd_Alias")) {
      continue;
    }
    if (keyword(line, "User_Alias")) {
      // 10 is the length of "User_Alias". One line may define several: "User_Alias A = bob : B =
      // eve" gives two entries.
      for (std::string_view def : splitTop(std::string_view(line).substr(10), ':')) {
        auto eq = findTop(def, '=');
        if (eq == std::string_view::npos) continue;
        std::string name(trimSpace(def.substr(0, eq)));
        if (isUpperName(name)) {
          out.push_back({.kind = SudoersEntry::Kind::UserAlias, .name = name,
                         .members = std::string(trimSpace(def.substr(eq + 1)))});
        }
      }
      continue;
    }
    std::string_view spec(line);
    // In "customer ALL=(ALL) NOPASSWD:ALL" the user list ends at 8 and the "=" is at 12; what
    // follows it goes to grantsSomething. Without a user list or a "=" the line is no rule.
    std::size_t usersEnd = userListEnd(spec);
    auto eq = findTop(spec, '=', usersEnd);
    if (usersEnd == 0 || eq == std::string_view::npos) continue;
    out.push_back({.kind = SudoersEntry::Kind::Rule,
                   .rule = {.file = file, .line = logical.line, .text = line,
                            .users = std::string(trimSpace(spec.substr(0, usersEnd))),
                            .grants = grantsSomething(spec.substr(eq + 1))}});
  }
  return out;
}

namespace {

struct Reader {
  System& s;
  Sudoers out;
  std::set<std::string> seen;

  void file(const std::string& path, int depth) {
    // A path is read once, which ends files that include each other; the depth limit ends long
    // chains of different files.
    if (depth > 16 || !seen.insert(path).second) return;
    auto text = s.ReadFile(path);
    if (!text) {
      out.unread.push_back(text.error().message());
      return;
    }
    out.files.push_back(path);
    // An included file is read in the middle of this loop, so its rules land exactly where the
    // include line stands. A rule below "@includedir" in /etc/sudoers therefore comes after those
    // of the directory, which DenySudo depends on.
    for (auto& e : parseSudoers(*text, path)) {
      switch (e.kind) {
        case SudoersEntry::Kind::Rule:
          out.rules.push_back(std::move(e.rule));
          break;
        case SudoersEntry::Kind::UserAlias:
          // A later definition of the same name replaces the earlier one.
          out.userAliases[e.name] = e.members;
          break;
        case SudoersEntry::Kind::Include:
          // A path with a host name escape (%h) names a file per machine: left out.
          if (e.path.find('%') == std::string::npos) file(relativeTo(path, e.path), depth + 1);
          break;
        case SudoersEntry::Kind::IncludeDir:
          if (e.path.find('%') == std::string::npos) dir(relativeTo(path, e.path), depth + 1);
          break;
      }
    }
  }

  void dir(const std::string& path, int depth) {
    auto names = s.ListDirectory(path);
    if (!names) {
      out.unread.push_back(names.error().message());
      return;
    }
    // The sort compares bytes: digits come before capitals and capitals before small letters, so
    // "90-x", "README", "zz-y" is the order.
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (name.find('.') != std::string::npos || name.ends_with('~')) continue;
      file(path + "/" + name, depth);
    }
  }

  static std::string relativeTo(const std::string& includer, const std::string& path) {
    if (path.starts_with('/')) return path;
    return dirOf(includer) + "/" + path;
  }
};

// Unspecified means that an item says nothing about the user, so the search goes on; Deny comes
// from a negated match.
enum class Match { Unspecified, Allow, Deny };

struct Matcher {
  const Sudoers& sudoers;
  const std::string& user;
  const GroupMembership& inGroup;

  // The last item of `list` that matches decides; `through` says how it matched.
  Match list(std::string_view members, int depth, std::string& through) const {
    // Goes from the back, so the first match found is the last in the list. With "ALL, !bob", bob
    // meets "!bob" and is denied; for eve that item says nothing, and ALL allows her.
    auto items = splitTop(members, ',');
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      std::string_view item = trimSpace(*it);
      bool negated = false;
      while (!item.empty() && item[0] == '!') {
        negated = !negated;
        item = trimSpace(item.substr(1));
      }
      std::string how;
      Match m = one(item, depth, how);
      if (m == Match::Unspecified) continue;
      // An alias can itself answer Deny, and a "!" before it turns that into Allow.
      if (negated) m = m == Match::Allow ? Match::Deny : Match::Allow;
      through = how;
      return m;
    }
    return Match::Unspecified;
  }

  Match one(std::string_view item, int depth, std::string& how) const {
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    // Must come before the alias test, which would look up "ALL" as an alias name.
    if (item == "ALL") {
      how = "ALL";
      return Match::Allow;
    }
    if (item == user) return Match::Allow;
    if (item.starts_with("%") && !item.starts_with("%:") && !item.starts_with("%#")) {
      std::string group(item.substr(1));
      if (!inGroup(group)) return Match::Unspecified;
      how = "the group " + group;
      return Match::Allow;
    }
    // The depth limit ends aliases that name each other; such an item is then left Unspecified.
    if (isUpperName(item) && depth < 16) {
      auto alias = sudoers.userAliases.find(std::string(item));
      if (alias == sudoers.userAliases.end()) return Match::Unspecified;
      std::string inner;
      Match m = list(alias->second, depth + 1, inner);
      // Nested reasons are kept, as in "the alias ADMINS (the group ops)"; inner is empty when the
      // alias lists the user by name.
      how = "the alias " + alias->first + (inner.empty() ? "" : " (" + inner + ")");
      return m;
    }
    return Match::Unspecified;
  }
};

}  // namespace

Result<Sudoers> readSudoers(System& s, const std::string& path) {
  auto exists = s.FileExists(path);
  if (!exists) return fail(exists.error());
  Reader r{s, {}, {}};
  // A missing file is no error and gives an empty result; only a failed check for it is one.
  if (*exists) r.file(path, 0);
  return std::move(r.out);
}

std::vector<SudoersGrant> grantsTo(const Sudoers& sudoers, const std::string& user, const GroupMembership& inGroup) {
  std::vector<SudoersGrant> out;
  Matcher m{sudoers, user, inGroup};
  for (const auto& rule : sudoers.rules) {
    // Rules that only deny are left out, the installer's own among them. Each other rule is judged
    // by itself, so one that a later denial overrides is still returned.
    if (!rule.grants) continue;
    std::string through;
    if (m.list(rule.users, 0, through) == Match::Allow) out.push_back({rule, through});
  }
  return out;
}

}  // namespace kdr::sys
