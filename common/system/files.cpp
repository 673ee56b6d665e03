#include "common/system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/users.h"

namespace kdr::sys {

const Error ErrSymlink = Error::New("is a symbolic link");

namespace {

// Closes a descriptor when it goes out of scope, unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Removes a temporary file when it goes out of scope; a failing removal (the file was
// renamed into place) is ignored.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// `path` without trailing slashes, which would make the system follow a link in the last
// component.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string octal(Mode mode) { return fmt::format("{:04o}", mode & 0777); }

Error symlinkRefused(const std::string& path, std::string_view expected) {
  return Error::Wrap(fmt::format("{} is a symbolic link, not {}; not following it", path, expected),
                     ErrSymlink);
}

// The numeric owner and group for chownPath; the messages name what failed to resolve.
struct Ids {
  uid_t uid;
  gid_t gid;
};
Result<Ids> resolveIds(const std::string& owner, const std::string& group) {
  auto user = lookupUser(owner);
  if (!user) return fail(errorf("looking up owner {}: {}", quote(owner), user.error()));
  Ids ids{user->uid, user->gid};
  if (!group.empty()) {
    auto g = lookupGroup(group);
    if (!g) return fail(errorf("looking up group {}: {}", quote(group), g.error()));
    ids.gid = g->gid;
  }
  return ids;
}

Error fchownRetry(int fd, const Ids& ids, bool emptyPath) {
  while (true) {
    int rc = emptyPath ? ::fchownat(fd, "", ids.uid, ids.gid, AT_EMPTY_PATH)
                       : ::fchown(fd, ids.uid, ids.gid);
    if (rc == 0) return {};
    if (errno != EINTR) return Error::Typed(Errno{errno}, errnoText(errno));
  }
}

// Creates `path` and its missing parents with `mode` (reduced by the umask). An existing
// directory is fine; a symbolic link at `path` itself is refused.
Error mkdirAll(const std::string& path, Mode mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) return symlinkRefused(path, "a directory");
    return pathError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirOf(path);
  if (parent != path && parent != ".") {
    struct stat pst {};
    // Parents are taken as the system resolves them: only the last component is ours.
    if (::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
      if (Error e = mkdirAll(parent, mode)) return e;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    if (code == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, code);
  }
  return {};
}

// Writes `content` into `path` itself: for a target that cannot be replaced by rename.
Error writeInPlace(const std::string& path, const std::string& content, Mode mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 0777));
  if (fd.fd < 0) return pathError("open", path, errno);
  if (Error e = writeAll(fd.fd, content, path)) return e;
  if (::close(fd.release()) != 0) return pathError("close", path, errno);
  return {};
}

}  // namespace

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

std::string errnoText(int code) {
  std::string text = std::strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error pathError(std::string_view op, std::string_view path, int code) {
  return Error::Typed(Errno{code}, fmt::format("{} {}: {}", op, path, errnoText(code)));
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Result<int> createTemp(const std::string& dir, const std::string& pattern, std::string& path) {
  auto star = pattern.find('*');
  std::string prefix = pattern.substr(0, star);
  std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string r = randomBytes(4);
    std::uint32_t n;
    std::memcpy(&n, r.data(), sizeof n);
    path = fmt::format("{}{}{}{}", base, prefix, n, suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      Error err = pathError("open", path, errno);
      path.clear();
      return fail(err);
    }
  }
  path.clear();
  return fail(pathError("createtemp", base + pattern, EEXIST));
}

Error writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> resolveGroup(const std::string& owner, const std::string& group) {
  if (owner.empty()) return std::string();
  if (!group.empty()) {
    auto g = lookupGroup(group);
    if (!g) return fail(errorf("looking up group {}: {}", quote(group), g.error()));
    return group;
  }
  auto user = lookupUser(owner);
  if (!user) return fail(errorf("looking up owner {}: {}", quote(owner), user.error()));
  auto g = lookupGroupId(user->gid);
  if (!g) return fail(errorf("resolving primary group for {}: {}", quote(owner), g.error()));
  return g->name;
}

Error chownPath(const std::string& path, const std::string& owner, const std::string& group) {
  if (owner.empty()) return {};
  auto ids = resolveIds(owner, group);
  if (!ids) return ids.error();
  // O_PATH|O_NOFOLLOW opens a link itself: a link planted at `path` (say a user's ~/.config
  // pointing at /etc) must not hand its target to that user.
  Fd fd(::open(withoutTrailingSlash(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    return errorf("chown {} to {}: {}", path, owner, pathError("chown", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    return errorf("chown {} to {}: {}", path, owner, symlinkRefused(path, "a file of its own"));
  }
  if (Error e = fchownRetry(fd.fd, *ids, true)) {
    return errorf("chown {} to {}: {}", path, owner,
                  pathError("chown", path, as<Errno>(e)->code));
  }
  return {};
}

Error chownFd(int fd, const std::string& path, const std::string& owner, const std::string& group) {
  if (owner.empty()) return {};
  auto ids = resolveIds(owner, group);
  if (!ids) return ids.error();
  if (Error e = fchownRetry(fd, *ids, false)) {
    return errorf("chown {} to {}: {}", path, owner,
                  pathError("chown", path, as<Errno>(e)->code));
  }
  return {};
}

Error WriteSecretFile(System& s, const std::string& path, const std::string& content,
                      const std::string& owner) {
  return s.WriteFile(path, content, 0600, owner);
}

Error ExecSystem::WriteFile(const std::string& path, const std::string& content, Mode mode,
                            const std::string& owner) {
  return WriteFileOwnerGroup(path, content, mode, owner, "");
}

Error ExecSystem::WriteFileOwnerGroup(const std::string& path, const std::string& content,
                                      Mode mode, const std::string& owner,
                                      const std::string& group) {
  if (!elevate.empty()) return elevatedWriteFile(path, content, mode, owner, group);

  TempFile tmp;
  auto created = createTemp(dirOf(path), ".kdr-write-*", tmp.path);
  if (!created) return errorf("creating temp file for {}: {}", path, created.error());
  Fd fd(*created);
  if (Error e = writeAll(fd.fd, content, tmp.path)) {
    return errorf("writing temp file for {}: {}", path, e);
  }
  // Mode and owner go through the open descriptor, so nothing that replaces the name in the
  // meantime receives them.
  if (::fchmod(fd.fd, mode & 0777) != 0) {
    return errorf("chmod temp file for {}: {}", path, pathError("chmod", tmp.path, errno));
  }
  if (Error e = chownFd(fd.fd, tmp.path, owner, group)) return e;
  if (::close(fd.release()) != 0) {
    return errorf("closing temp file for {}: {}", path, pathError("close", tmp.path, errno));
  }

  if (::rename(tmp.path.c_str(), path.c_str()) == 0) {
    tmp.path.clear();
    return {};
  }
  int code = errno;
  if (code != EBUSY) {
    return errorf("renaming temp file to {}: {}",
                  path, Error::Typed(Errno{code}, fmt::format("rename {} {}: {}", tmp.path, path,
                                                              errnoText(code))));
  }
  // A bind-mounted file (as in a container) cannot be replaced, only rewritten.
  if (Error e = writeInPlace(path, content, mode)) return errorf("fallback write to {}: {}", path, e);
  return chownPath(path, owner, group);
}

Error ExecSystem::elevatedWriteFile(const std::string& path, const std::string& content, Mode mode,
                                    const std::string& owner, const std::string& group) {
  TempFile tmp;
  auto created = createTemp(tempDir(), "kdr-write-*", tmp.path);
  if (!created) return errorf("creating temp file: {}", created.error());
  Fd fd(*created);
  if (Error e = writeAll(fd.fd, content, tmp.path)) return errorf("writing temp file: {}", e);
  if (::close(fd.release()) != 0) {
    return errorf("closing temp file: {}", pathError("close", tmp.path, errno));
  }
  auto grp = resolveGroup(owner, group);
  if (!grp) return grp.error();
  std::vector<std::string> args{"-D", "-m", octal(mode)};
  if (!owner.empty()) args.insert(args.end(), {"-o", owner});
  if (!grp->empty()) args.insert(args.end(), {"-g", *grp});
  args.insert(args.end(), {tmp.path, path});
  return run("install", args);
}

Result<std::string> ExecSystem::ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fail(errorf("reading {}: {}", path, pathError("open", path, errno)));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("reading {}: {}", path, pathError("read", path, errno)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<bool> ExecSystem::FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errorf("stat {}: {}", path, pathError("stat", path, errno)));
}

Error ExecSystem::Mkdir(const std::string& path, Mode mode, const std::string& owner) {
  if (!elevate.empty()) {
    auto grp = resolveGroup(owner, "");
    if (!grp) return grp.error();
    std::vector<std::string> args{"-d", "-m", octal(mode)};
    if (!owner.empty()) args.insert(args.end(), {"-o", owner});
    if (!grp->empty()) args.insert(args.end(), {"-g", *grp});
    args.push_back(path);
    return run("install", args);
  }

  std::string dir = withoutTrailingSlash(path);
  if (Error e = mkdirAll(dir, mode & 0777)) return errorf("creating {}: {}", path, e);
  // Mode and owner are applied through a descriptor opened without following a link, so a
  // link swapped in after the check above is refused too.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    int code = errno;
    if (code == ELOOP) return errorf("creating {}: {}", path, symlinkRefused(path, "a directory"));
    return errorf("chmod {}: {}", path, pathError("open", path, code));
  }
  if (::fchmod(fd.fd, mode & 0777) != 0) {
    return errorf("chmod {}: {}", path, pathError("chmod", path, errno));
  }
  return chownFd(fd.fd, path, owner, "");
}

Error ExecSystem::RemoveFile(const std::string& path) {
  if (!elevate.empty()) return run("rm", {"-f", path});
  if (::unlink(path.c_str()) == 0) return {};
  int code = errno;
  if (code == ENOENT) return {};
  if (::rmdir(path.c_str()) == 0) return {};
  // Report the reason that fits what the path is: a directory's own, else the unlink's.
  if (errno != ENOTDIR) code = errno;
  if (code == ENOENT) return {};
  return errorf("removing {}: {}", path, pathError("remove", path, code));
}

}  // namespace kdr::sys
