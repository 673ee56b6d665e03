/*
 * Grants or denies an account sudo through files in /etc/sudoers.d, and checks the result against
 * sudo itself. Content passes visudo before it is written. DenySudo writes its rule and then reads
 * the sudoers files back, sorting the other rules that grant the account something into those
 * before and those after its own. ConfirmNoSudo takes that result but lets sudo's own listing
 * decide; the sorted rules only explain a grant that is left. The listing comes from SudoGrants,
 * which runs sudo and has sudoListGrants parse the text.
 */
#include "common/system/sudoers.h"

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/exec.h"
#include "common/system/files.h"
#include "common/system/users.h"

namespace kdr::sys {

namespace {

// How `sudo -l` shows the rule of sudoDenial.
constexpr std::string_view deniesEverything = "(ALL : ALL) !ALL";

}  // namespace

std::string describeGrant(const SudoersGrant& g, const std::string& user) {
  return fmt::format("{} grants '{}' {}{}", g.rule.file, user, quote(g.rule.text),
                     g.through.empty() ? "" : " through " + g.through);
}

std::string passwordlessSudoLine(const std::string& user) {
  return fmt::format("{} ALL=(ALL) NOPASSWD: ALL\n", user);
}

// Not every visudo reads standard input: it is given a file.
Error ExecSystem::ValidateSudoers(const std::string& content) {
  HandedFile file;
  if (Error e = handOver(file, content, "kdr-sudoers-*", "temp sudoers file")) return e;
  // With -c visudo only checks, and -f names the file to check, so a syntax error ends as a failed
  // run.
  return run("visudo", {"-cf", file.path});
}

Error EnsurePasswordlessSudo(System& s, const std::string& user) {
  std::string content = passwordlessSudoLine(user);
  // This must come before the write: a file with a syntax error in /etc/sudoers.d can disturb sudo
  // for other accounts too.
  if (Error e = s.ValidateSudoers(content)) return errorf("validating sudoers for {}: {}", user, e);
  return s.WriteFile("/etc/sudoers.d/" + user, content, 0440, "root");
}

std::string sudoDenialPath(const std::string& user) { return "/etc/sudoers.d/zz-kdr-deny-" + user; }

std::string sudoDenial(const std::string& user) {
  return fmt::format(
      "# Written by kdr-install. The password of '{0}' is no secret: sudo refuses it every command,\n"
      "# whatever the rules read before this one grant it. sudo reads /etc/sudoers.d in the order\n"
      "# of the names and the last rule that matches decides: this file must stay the last one.\n"
      "{0} ALL=(ALL:ALL) !ALL\n",
      user);
}

Result<SudoDenial> DenySudo(System& s, const std::string& user) {
  const std::string path = sudoDenialPath(user);
  std::string content = sudoDenial(user);
  if (Error e = s.ValidateSudoers(content)) return fail(errorf("validating sudoers for {}: {}", user, e));
  if (Error e = s.WriteFile(path, content, 0440, "root")) return fail(e);

  // Read only after the write, so that the denial's own rule is among the rules and marks the
  // position the others are compared with.
  auto sudoers = readSudoers(s);
  if (!sudoers) return fail(sudoers.error());
  // A lookup that fails counts as no membership. This affects only the rules reported here, since
  // ConfirmNoSudo relies on sudo's answer.
  auto inGroup = [&](const std::string& group) {
    auto member = s.UserInGroup(user, group);
    return member && *member;
  };
  SudoDenial out;
  for (auto& g : grantsTo(*sudoers, user, inGroup)) {
    if (g.rule.file == path) continue;
    // Rules are in sudo's order: the denial's own position tells before from after.
    bool before = false;
    // File and line identify a rule, as a logical line yields at most one. With rules A, denial,
    // B, the search for A meets A first and sets before; the search for B meets the denial first
    // and leaves it false.
    for (const auto& r : sudoers->rules) {
      if (r.file == path) break;
      if (r.file == g.rule.file && r.line == g.rule.line) {
        before = true;
        break;
      }
    }
    (before ? out.overridden : out.after).push_back(std::move(g));
  }
  for (const auto& f : sudoers->files) out.read = out.read || f == path;
  // Not read at all: everything that grants counts.
  if (!out.read) {
    // Without the denial among the rules the loop above put every grant in overridden, so they all
    // move over, still in sudo's order.
    out.after.insert(out.after.begin(), out.overridden.begin(), out.overridden.end());
    out.overridden.clear();
  }
  return out;
}

Error ConfirmNoSudo(System& s, const std::string& user, const SudoDenial& denial) {
  auto grants = s.SudoGrants(user);
  if (!grants) return errorf("asking sudo what it grants {}: {}", quote(user), grants.error());
  if (grants->empty()) return {};
  std::vector<std::string> shown;
  for (const auto& g : *grants) shown.push_back(quote(g));
  const std::string path = sudoDenialPath(user);
  std::string why;
  // This case is tested first because DenySudo also fills after when the denial is not read, and
  // the missing include line is then the real cause.
  if (!denial.read) {
    why = fmt::format("sudo does not read {}: /etc/sudoers has no \"@includedir /etc/sudoers.d\" line", path);
  } else if (!denial.after.empty()) {
    std::vector<std::string> rules;
    for (const auto& g : denial.after) rules.push_back(describeGrant(g, user));
    why = fmt::format("rules that sudo reads after {} decide: {}", path, join(rules, "; "));
  } else {
    why = fmt::format("a rule that sudo finds after {} grants it, in no sudoers file kdr-install reads "
                      "(sudo's other sources, such as LDAP or SSSD in /etc/nsswitch.conf)",
                      path);
  }
  return errorf("sudo still grants '{}' {}: {}; remove that grant, then run kdr-install again (the account's "
                "password is not set before)",
                user, join(shown, ", "), why);
}

Result<std::vector<std::string>> sudoListGrants(std::string_view listing) {
  const std::string_view whole = listing;
  std::vector<std::string> entries;
  bool inList = false, listed = false;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    if (line.starts_with("User ") && line.find(" is not allowed to run sudo") != std::string_view::npos) return entries;
    if (line.starts_with("User ") && line.find(" may run the following commands") != std::string_view::npos) {
      // listed stays true once the list has ended, so a list without entries is told apart from
      // text that is no listing at all.
      inList = listed = true;
      continue;
    }
    if (!inList) continue;
    // An entry has four blanks and then its run-as list; a line with five or more blanks continues
    // the entry before it.
    if (line.starts_with("    (")) {
      entries.emplace_back(trimSpace(line));
    } else if (line.starts_with("     ") && !entries.empty()) {  // a long entry, wrapped
      entries.back() += " " + std::string(trimSpace(line));
    } else if (!trimSpace(line).empty()) {
      inList = false;
    }
  }
  if (!listed) return fail(Error::New(fmt::format("unexpected answer: {}", quote(truncateOutput(whole)))));
  // Walks back to just behind the last full denial. For "(ALL : ALL) ALL", "(ALL : ALL) !ALL",
  // "(root) /bin/ls" it stops at 2 and only the third entry is returned; with no denial it reaches
  // 0 and all are.
  std::size_t last = entries.size();
  while (last > 0 && entries[last - 1] != deniesEverything) --last;
  return std::vector<std::string>(entries.begin() + static_cast<std::ptrdiff_t>(last), entries.end());
}

Result<std::vector<std::string>> ExecSystem::SudoGrants(const std::string& user) {
  ProcessOptions opts;
  // sudoListGrants looks for English sentences, so the locale is fixed; taking stdout only keeps
  // warnings out of the parsed text.
  opts.env = {"LC_ALL=C"};
  opts.output = ProcessOptions::Output::StdoutOnly;
  Command cmd = command("sudo", {"-n", "-l", "-U", user});
  ProcessResult r = runProcess(cmd.program, cmd.args, opts);
  if (r.err) return fail(errorf("sudo -n -l -U {}: {}: {}", user, r.err, truncateOutput(r.output)));
  auto grants = sudoListGrants(r.output);
  if (!grants) return fail(errorf("sudo -n -l -U {}: {}", user, grants.error()));
  return grants;
}

// The account must exist, since setpriv gets its numeric IDs. It takes on the account's user,
// group and supplementary groups before it starts sudo -K.
Error ExecSystem::DropSudoTimestamps(const std::string& user) {
  auto account = lookupUser(user);
  if (!account) return errorf("looking up user {}: {}", quote(user), account.error());
  // sudo removes its caller's records, wherever its configuration keeps them.
  return run("setpriv", {fmt::format("--reuid={}", account->uid), fmt::format("--regid={}", account->gid),
                         "--init-groups", "sudo", "-K"});
}

}  // namespace kdr::sys
