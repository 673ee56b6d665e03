/*
 * Answers the check's questions about the live machine, without keeping anything between calls.
 * File facts come from the entry readers, account names from user and group lookups, and the rest
 * from running systemctl, getcap and id. For those tools, one that could not be started is kept
 * apart from one that ran and reported failure, and each method decides what either means.
 */
#include "internal/check/facts.h"

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/exec.h"
#include "common/system/files.h"
#include "common/system/readfile.h"
#include "common/system/users.h"

namespace kdr::check {
namespace {

// An id without an account is given as its number, for example "1234", so a file left by a deleted
// user still has an owner to compare and show.
std::string userName(uid_t uid) {
  auto u = sys::lookupUserId(uid);
  return u ? u->name : fmt::format("{}", uid);
}

std::string groupName(gid_t gid) {
  auto g = sys::lookupGroupId(gid);
  return g ? g->name : fmt::format("{}", gid);
}

}  // namespace

std::string normalCapabilities(const std::string& caps) {
  std::string out(trimSpace(caps));
  for (char& c : out) {
    if (c == '+') c = '=';
  }
  return out;
}

Result<FileInfo> MachineFacts::fileInfo(const std::string& path, bool content) {
  auto entry = content ? sys::readEntry(path) : sys::statEntry(path);
  if (!entry) {
    // Marked as existing, so that a refused entry is not taken for a missing file.
    if (const auto* r = as<sys::Refusal>(entry.error())) return FileInfo{.exists = true, .refused = r->reason};
    const auto* code = as<sys::Errno>(entry.error());
    // ENOTDIR means that something on the way is not a directory, so nothing can exist at the
    // path: missing, not an error.
    if (code && (code->code == ENOENT || code->code == ENOTDIR)) return FileInfo{};
    return fail(entry.error());
  }
  return FileInfo{.exists = true,
                  .dir = entry->dir,
                  .mode = entry->mode,
                  .owner = userName(entry->uid),
                  .group = groupName(entry->gid),
                  .content = std::move(entry->content),
                  .refused = {}};
}

Result<bool> MachineFacts::serviceEnabled(const std::string& name) {
  sys::ProcessOptions opts;
  opts.output = sys::ProcessOptions::Output::Discard;
  sys::ProcessResult r = sys::runProcess("systemctl", {"is-enabled", "--quiet", name}, opts);
  if (!r.started) return fail(errorf("checking whether service {} is enabled: {}", quote(name), r.err));
  // With --quiet the exit status is the whole answer; a nonzero one counts as not enabled.
  return !r.err;
}

Result<std::string> MachineFacts::capabilities(const std::string& path) {
  sys::ProcessOptions opts;
  opts.output = sys::ProcessOptions::Output::StdoutOnly;
  sys::ProcessResult r = sys::runProcess("getcap", {path}, opts);
  // Without getcap (libcap2-bin missing) nothing can have been set by the installer either.
  if (!r.started) return std::string();
  if (r.err) return fail(errorf("getcap {}: {}", path, r.err));
  // "path cap_x=ep" (libcap 2.4x) or "path = cap_x+ep" (older); nothing without capabilities.
  std::string_view out = trimSpace(r.output);
  // For "/usr/sbin/smartctl = cap_sys_rawio+ep" this leaves "= cap_sys_rawio+ep"; the "=" is
  // dropped next and "+" is normalised last. In the newer form no "=" follows the path.
  if (out.starts_with(path)) out.remove_prefix(path.size());
  out = trimSpace(out);
  if (out.starts_with("=")) out = trimSpace(out.substr(1));
  return normalCapabilities(std::string(out));
}

Result<bool> MachineFacts::inGroup(const std::string& user, const std::string& group) {
  sys::ProcessOptions opts;
  opts.output = sys::ProcessOptions::Output::StdoutOnly;
  // The "--" keeps a user name that begins with a dash from being read as an option.
  sys::ProcessResult r = sys::runProcess("id", {"-Gn", "--", user}, opts);
  if (!r.started) return fail(errorf("id -Gn {}: {}", user, r.err));
  if (r.err) return false;  // no such user: not a member of anything
  std::istringstream names(r.output);
  for (std::string name; names >> name;) {
    if (name == group) return true;
  }
  return false;
}

// Unlike groupName(), a group id without a name is an error here, not a number.
Result<std::string> MachineFacts::primaryGroup(const std::string& user) {
  auto u = sys::lookupUser(user);
  if (!u) return fail(errorf("looking up owner {}: {}", quote(user), u.error()));
  auto g = sys::lookupGroupId(u->gid);
  if (!g) return fail(errorf("resolving primary group for {}: {}", quote(user), g.error()));
  return g->name;
}

}  // namespace kdr::check
