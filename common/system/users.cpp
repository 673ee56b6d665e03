#include "common/system/users.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/exec.h"
#include "common/system/files.h"

namespace kdr::sys {

const Error ErrUnknownAccount = Error::New("unknown account");

namespace {

// Runs a reentrant lookup with a buffer that grows until the entry fits. Returns the lookup's
// error number (0 also when nothing was found) and sets `out` to the converted entry if found.
template <class Entry, class Out, class Call, class Convert>
int reentrantLookup(int sizeName, Call call, Convert convert, std::optional<Out>& out) {
  long hint = ::sysconf(sizeName);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  while (true) {
    Entry entry{};
    Entry* result = nullptr;
    int rc = call(&entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && result != nullptr) out = convert(entry);
    // Some name services say "not found" with one of these.
    if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return 0;
    return rc;
  }
}

// The strings of a passwd or group entry point into the lookup's buffer; copy them out
// before it goes away.
Account toAccount(const passwd& pw) {
  return Account{pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : "",
                 pw.pw_shell ? pw.pw_shell : ""};
}
GroupEntry toGroup(const group& gr) {
  GroupEntry g{gr.gr_name ? gr.gr_name : "", gr.gr_gid, {}};
  for (char** m = gr.gr_mem; m && *m; ++m) g.members.emplace_back(*m);
  return g;
}

Error unknown(std::string text) { return Error::Wrap(std::move(text), ErrUnknownAccount); }

}  // namespace

Result<Account> lookupUser(const std::string& name) {
  std::optional<Account> out;
  int rc = reentrantLookup<passwd>(
      _SC_GETPW_R_SIZE_MAX,
      [&](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwnam_r(name.c_str(), e, b, n, r); },
      toAccount, out);
  if (rc != 0) return fail(Error::New(fmt::format("user: lookup username {}: {}", name, errnoText(rc))));
  if (!out) return fail(unknown("user: unknown user " + name));
  return *out;
}

Result<Account> lookupUserId(uid_t uid) {
  std::optional<Account> out;
  int rc = reentrantLookup<passwd>(
      _SC_GETPW_R_SIZE_MAX,
      [&](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); },
      toAccount, out);
  if (rc != 0) return fail(Error::New(fmt::format("user: lookup userid {}: {}", uid, errnoText(rc))));
  if (!out) return fail(unknown(fmt::format("user: unknown userid {}", uid)));
  return *out;
}

Result<GroupEntry> lookupGroup(const std::string& name) {
  std::optional<GroupEntry> out;
  int rc = reentrantLookup<group>(
      _SC_GETGR_R_SIZE_MAX,
      [&](group* e, char* b, std::size_t n, group** r) { return ::getgrnam_r(name.c_str(), e, b, n, r); },
      toGroup, out);
  if (rc != 0) return fail(Error::New(fmt::format("group: lookup groupname {}: {}", name, errnoText(rc))));
  if (!out) return fail(unknown("group: unknown group " + name));
  return *out;
}

Result<GroupEntry> lookupGroupId(gid_t gid) {
  std::optional<GroupEntry> out;
  int rc = reentrantLookup<group>(
      _SC_GETGR_R_SIZE_MAX,
      [&](group* e, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); },
      toGroup, out);
  if (rc != 0) return fail(Error::New(fmt::format("group: lookup groupid {}: {}", gid, errnoText(rc))));
  if (!out) return fail(unknown(fmt::format("group: unknown groupid {}", gid)));
  return *out;
}

Result<bool> ExecSystem::UserExists(const std::string& name) {
  auto user = lookupUser(name);
  if (user) return true;
  if (is(user.error(), ErrUnknownAccount)) return false;
  return fail(errorf("looking up user {}: {}", quote(name), user.error()));
}

Result<std::string> ExecSystem::HomeDir(const std::string& name) {
  auto user = lookupUser(name);
  if (!user) return fail(errorf("looking up user {}: {}", quote(name), user.error()));
  return user->home;
}

Result<bool> ExecSystem::GroupExists(const std::string& name) {
  auto g = lookupGroup(name);
  if (g) return true;
  if (is(g.error(), ErrUnknownAccount)) return false;
  return fail(errorf("looking up group {}: {}", quote(name), g.error()));
}

namespace {

// The mode useradd gives a new home: HOME_MODE of /etc/login.defs, or what its UMASK leaves of
// 0777, 0755 when neither is set.
Mode homeMode() {
  std::ifstream defs("/etc/login.defs");
  std::optional<Mode> home, umask;
  for (std::string line; std::getline(defs, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value)) continue;
    auto parse = [&]() -> std::optional<Mode> {
      try {
        return static_cast<Mode>(std::stoul(value, nullptr, 8) & 0777);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    if (key == "HOME_MODE") home = parse();
    if (key == "UMASK") umask = parse();
  }
  if (home) return *home;
  return 0777 & ~umask.value_or(022);
}

}  // namespace

Error ExecSystem::CreateHome(const std::string& name, const std::string& home) {
  auto group = resolveGroup(name, "");
  if (!group) return group.error();
  // Put together beside its place and renamed into it, so that a home is never half made; what
  // an attempt cut short left there goes first.
  const std::string building = home + ".kdr-new";
  if (Error e = run("rm", {"-rf", "--", building})) return e;
  if (Error e = run("install", {"-d", "-m", fmt::format("{:04o}", homeMode()), "--", building})) return e;
  auto skel = FileExists("/etc/skel");
  if (!skel) return skel.error();
  if (*skel) {
    if (Error e = run("cp", {"-RT", "--", "/etc/skel", building})) return e;
  }
  if (Error e = run("chown", {"-R", "--", name + ":" + *group, building})) return e;
  return run("mv", {"-T", "--", building, home});
}

Error ExecSystem::CreateUser(const std::string& name, const UserOptions& opts) {
  std::vector<std::string> args;
  if (opts.System) args.push_back("--system");
  if (opts.CreateHome) args.push_back("--create-home");
  if (!opts.Home.empty()) args.insert(args.end(), {"--home-dir", opts.Home});
  if (!opts.Shell.empty()) args.insert(args.end(), {"--shell", opts.Shell});
  args.push_back(name);
  return run("useradd", args);
}

Result<std::string> ExecSystem::LoginShell(const std::string& name) {
  ProcessOptions opts;
  opts.output = ProcessOptions::Output::StdoutOnly;
  ProcessResult r = runProcess("getent", {"passwd", name}, opts);
  if (r.err) return fail(errorf("getent passwd {}: {}", name, r.err));
  std::string_view entry = trimSpace(r.output);
  std::vector<std::string_view> fields;
  while (true) {
    auto colon = entry.find(':');
    fields.push_back(entry.substr(0, colon));
    if (colon == std::string_view::npos) break;
    entry.remove_prefix(colon + 1);
  }
  if (fields.size() < 7) {
    return fail(Error::New(fmt::format("unexpected passwd entry for {}: {}", quote(name),
                                       quote(trimSpace(r.output)))));
  }
  return std::string(fields[6]);
}

Error ExecSystem::SetLoginShell(const std::string& name, const std::string& shell) {
  return run("usermod", {"-s", shell, name});
}

Error ExecSystem::AddUserToGroup(const std::string& usr, const std::string& group) {
  return run("usermod", {"-aG", group, usr});
}

// A member as the group database lists it, or through the account's primary group.
Result<bool> ExecSystem::UserInGroup(const std::string& usr, const std::string& group) {
  auto g = lookupGroup(group);
  if (!g) {
    if (is(g.error(), ErrUnknownAccount)) return false;
    return fail(errorf("looking up group {}: {}", quote(group), g.error()));
  }
  if (std::find(g->members.begin(), g->members.end(), usr) != g->members.end()) return true;
  auto u = lookupUser(usr);
  if (!u) {
    if (is(u.error(), ErrUnknownAccount)) return false;
    return fail(errorf("looking up user {}: {}", quote(usr), u.error()));
  }
  return u->gid == g->gid;
}

Error ExecSystem::RemoveUserFromGroup(const std::string& usr, const std::string& group) {
  // gpasswd removes listed members only; a primary group stays until the account has another.
  auto u = lookupUser(usr);
  auto g = lookupGroup(group);
  if (u && g && u->gid == g->gid) {
    return Error::New(fmt::format("removing {} from group {}: it is the account's primary group; give it "
                                  "another one first (usermod -g GROUP {})",
                                  usr, group, usr));
  }
  return run("gpasswd", {"-d", usr, group});
}

Error ExecSystem::SetPassword(const std::string& usr, const std::string& password) {
  // chpasswd reads "user:password" lines and has no escapes: anything that would end the line
  // early or move the split must be refused, and the password is never echoed.
  if (usr.find_first_of(std::string_view(":\n\r\0", 4)) != std::string::npos) {
    return Error::New(fmt::format(
        "setting password for {}: the user name cannot be passed to chpasswd "
        "(it contains ':', a line break or a NUL byte)",
        quote(usr)));
  }
  if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return Error::New(fmt::format(
        "setting password for {}: the password cannot be passed to chpasswd "
        "(it contains a line break or a NUL byte)",
        quote(usr)));
  }
  return runStdin(usr + ":" + password + "\n", "chpasswd", {});
}

Result<std::string> ExecSystem::Owner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return fail(errorf("stat {}: {}", path, pathError("stat", path, errno)));
  }
  auto user = lookupUserId(st.st_uid);
  if (!user) return fail(errorf("looking up owner of {}: {}", path, user.error()));
  return user->name;
}

Error ExecSystem::Chown(const std::string& path, const std::string& owner) {
  if (!elevate.empty()) return run("chown", {owner + ":" + owner, path});
  return chownPath(path, owner, "");
}

Error EnsureUserInGroup(System& s, const std::string& user, const std::string& group) {
  return s.AddUserToGroup(user, group);
}

Result<std::vector<std::string>> LeaveAdminGroups(System& s, const std::string& user) {
  std::vector<std::string> left;
  for (std::string_view name : adminGroups) {
    std::string group(name);
    auto member = s.UserInGroup(user, group);
    if (!member) return fail(member.error());
    if (!*member) continue;
    if (Error e = s.RemoveUserFromGroup(user, group)) return fail(e);
    left.push_back(group);
  }
  return left;
}

Error EnsureUser(System& s, const std::string& name, const UserOptions& opts) {
  auto exists = s.UserExists(name);
  if (!exists) return exists.error();
  if (!*exists) return s.CreateUser(name, opts);
  if (!opts.CreateHome) return {};
  // useradd cut short (a power cut, a kill) after it wrote the account leaves it without a
  // home, and a later run finds the account and would go on without one. The home is the one
  // the account has, which may lie anywhere: /home/<name> would be a second one.
  auto home = s.HomeDir(name);
  if (!home) return home.error();
  // No home at all, or the conventional name of one that must never exist.
  if (home->empty() || *home == "/nonexistent") return {};
  auto hasHome = s.FileExists(*home);
  if (!hasHome) return hasHome.error();
  return *hasHome ? Error() : s.CreateHome(name, *home);
}

Error EnsureLoginShell(System& s, const std::string& user, const std::string& shell) {
  auto current = s.LoginShell(user);
  if (!current) return current.error();
  if (*current == shell) return {};
  return s.SetLoginShell(user, shell);
}

Error EnsureSkeleton(System& s, const std::string& home, const std::string& owner) {
  for (std::string_view name : kdrSkeleton) {
    std::string dir = (std::filesystem::path(home) / name).lexically_normal().string();
    if (Error e = s.Mkdir(dir, 0755, owner)) return e;
  }
  return {};
}

}  // namespace kdr::sys
