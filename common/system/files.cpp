#include "common/system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/readfile.h"
#include "common/system/users.h"
#include "common/system/walk.h"

namespace kdr::sys {

const Error ErrSymlink = Error::New("is a symbolic link");

namespace {

// Removes a temporary file from its directory when it goes out of scope; a failing removal
// (the file was renamed into place) is ignored.
struct TempFile {
  int dir = AT_FDCWD;
  std::string name;
  ~TempFile() {
    if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
};

Error syncFile(int fd, const std::string& path) {
  if (::fsync(fd) == 0) return {};
  return pathError("sync", path, errno);
}

std::string octal(Mode mode) { return fmt::format("{:04o}", mode & 0777); }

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

// `pattern` with its "*" replaced by a random number.
std::string randomName(const std::string& pattern) {
  std::string r = randomBytes(4);
  std::uint32_t n;
  std::memcpy(&n, r.data(), sizeof n);
  auto star = pattern.find('*');
  if (star == std::string::npos) return fmt::format("{}{}", pattern, n);
  return fmt::format("{}{}{}", pattern.substr(0, star), n, pattern.substr(star + 1));
}

// A file without a name (O_TMPFILE) in the directory `dir` (with AT_FDCWD, `dirPath` itself)
// where the file system can make one; otherwise a new file named from `pattern`, its name (with
// AT_FDCWD, its path) in `name`.
Result<int> createUnnamedOrTemp(int dir, const std::string& dirPath, const std::string& pattern,
                                std::string& name) {
  int fd = ::openat(dir, dir == AT_FDCWD ? dirPath.c_str() : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(pathError("open", dirPath, errno));
  return dir == AT_FDCWD ? createTemp(dirPath, pattern, name) : createTempAt(dir, dirPath, pattern, name);
}

// Gives the unnamed file `fd` a fresh name made from `pattern` in `dir`. Through /proc any user
// may link it; without /proc only a caller allowed to follow any descriptor (root) can.
Error linkUnnamedAt(int fd, int dir, const std::string& dirPath, const std::string& pattern,
                    std::string& name) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate = randomName(pattern);
    int rc = ::linkat(AT_FDCWD, proc.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) rc = ::linkat(fd, "", dir, candidate.c_str(), AT_EMPTY_PATH);
    if (rc == 0) {
      name = candidate;
      return {};
    }
    if (errno != EEXIST) return pathError("link", dirPath + "/" + candidate, errno);
  }
  return pathError("link", dirPath + "/" + pattern, EEXIST);
}

// The number the mounted /proc knows this process by ("1234"), or "" when it shows none: no
// /proc, or one of a PID namespace this process is not part of.
std::string procSelf() {
  char buf[32];
  ssize_t n = ::readlink("/proc/self", buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return "";
  std::string self(buf, static_cast<std::size_t>(n));
  if (self.find_first_not_of("0123456789") != std::string::npos) return "";
  return self;
}

// Writes `content` into the entry itself, for a target that cannot be replaced by rename: the
// file keeps its mode when it exists.
Error writeInPlace(const DirEntry& entry, const std::string& path, const std::string& content,
                   Mode mode, const std::string& owner, const std::string& group) {
  auto failed = [&](const Error& cause) { return errorf("fallback write to {}: {}", path, cause); };
  Fd fd(::openat(entry.dir.get(), entry.name.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 0777));
  if (!fd) return failed(pathError("open", path, errno));
  if (Error e = writeAll(fd.get(), content, path)) return failed(e);
  if (Error e = syncFile(fd.get(), path)) return failed(e);
  if (Error e = chownFd(fd.get(), path, owner, group)) return e;
  if (::close(fd.release()) != 0) return failed(pathError("close", path, errno));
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

Result<int> createTempAt(int dir, const std::string& dirPath, const std::string& pattern,
                         std::string& name) {
  std::string shownDir = dirPath.empty() || dirPath.back() == '/' ? dirPath : dirPath + "/";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = randomName(pattern);
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      Error err = pathError("open", shownDir + name, errno);
      name.clear();
      return fail(err);
    }
  }
  name.clear();
  return fail(pathError("createtemp", shownDir + pattern, EEXIST));
}

Result<int> createTemp(const std::string& dir, const std::string& pattern, std::string& path) {
  std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  return createTempAt(AT_FDCWD, "", base + pattern, path);
}

HandedFile::~HandedFile() {
  if (!named.empty()) ::unlink(named.c_str());
}

Error handOver(HandedFile& f, std::string_view content, const std::string& pattern, const std::string& what) {
  // The program reaches an unnamed file through this process's entry in /proc, by the number
  // that /proc knows this process by: getpid() names another process where /proc belongs to
  // another PID namespace. Without an entry of its own there, the file gets a name.
  std::string self = procSelf();
  auto created = self.empty() ? createTemp(tempDir(), pattern, f.named)
                              : createUnnamedOrTemp(AT_FDCWD, tempDir(), pattern, f.named);
  if (!created) return errorf("creating {}: {}", what, created.error());
  f.fd = Fd(*created);
  f.path = f.named.empty() ? fmt::format("/proc/{}/fd/{}", self, f.fd.get()) : f.named;
  if (Error e = writeAll(f.fd.get(), content, f.path)) return errorf("writing {}: {}", what, e);
  return {};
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
  auto failed = [&](const Error& cause) { return errorf("chown {} to {}: {}", path, owner, cause); };
  auto entry = openParent(path);
  if (!entry) {
    const Errno* code = as<Errno>(entry.error());
    return failed(code ? pathError("chown", path, code->code) : entry.error());
  }
  // O_PATH|O_NOFOLLOW opens a link itself: a link planted at `path` (say a user's ~/.config
  // pointing at /etc) must not hand its target to that user.
  Fd fd(::openat(entry->dir.get(), entry->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return failed(pathError("chown", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return failed(symlinkRefused(entry->path, "a file of its own"));
  }
  if (Error e = fchownRetry(fd.get(), *ids, true)) {
    return failed(pathError("chown", path, as<Errno>(e)->code));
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

  auto entry = openParent(path);
  if (!entry) return errorf("creating temp file for {}: {}", path, entry.error());
  const int dir = entry->dir.get();
  const std::string dirPath = dirOf(path);
  TempFile tmp{.dir = dir};
  // The content is written into a file without a name, named only just before the rename:
  // a run killed meanwhile leaves nothing behind. Where the file system cannot make such a
  // file, a named one is written instead.
  auto created = createUnnamedOrTemp(dir, dirPath, ".kdr-write-*", tmp.name);
  if (!created) return errorf("creating temp file for {}: {}", path, created.error());
  Fd fd(*created);
  // The temp file as errors name it: "(unnamed)" until it has a name.
  auto tmpPath = [&] { return dirPath + "/" + (tmp.name.empty() ? "(unnamed)" : tmp.name); };
  if (Error e = writeAll(fd.get(), content, tmpPath())) {
    return errorf("writing temp file for {}: {}", path, e);
  }
  // Mode and owner go through the open descriptor, so nothing that replaces the name in the
  // meantime receives them.
  if (::fchmod(fd.get(), mode & 0777) != 0) {
    return errorf("chmod temp file for {}: {}", path, pathError("chmod", tmpPath(), errno));
  }
  if (Error e = chownFd(fd.get(), tmpPath(), owner, group)) return e;
  // The content must be on disk before the name points at it: after a power cut the file is
  // either the old one or the new one, never empty.
  if (Error e = syncFile(fd.get(), tmpPath())) return errorf("writing temp file for {}: {}", path, e);
  if (tmp.name.empty()) {
    if (Error e = linkUnnamedAt(fd.get(), dir, dirPath, ".kdr-write-*", tmp.name)) {
      return errorf("naming temp file for {}: {}", path, e);
    }
  }
  if (::close(fd.release()) != 0) {
    return errorf("closing temp file for {}: {}", path, pathError("close", tmpPath(), errno));
  }

  if (::renameat(dir, tmp.name.c_str(), dir, entry->name.c_str()) == 0) {
    tmp.name.clear();
    if (Error e = syncDirectory(dir, dirPath)) return errorf("renaming temp file to {}: {}", path, e);
    return {};
  }
  int code = errno;
  if (code != EBUSY) {
    return errorf("renaming temp file to {}: {}",
                  path, Error::Typed(Errno{code}, fmt::format("rename {} {}: {}", tmpPath(), path,
                                                              errnoText(code))));
  }
  // A bind-mounted file (as in a container) cannot be replaced, only rewritten.
  return writeInPlace(*entry, path, content, mode, owner, group);
}

Error ExecSystem::elevatedWriteFile(const std::string& path, const std::string& content, Mode mode,
                                    const std::string& owner, const std::string& group) {
  HandedFile source;
  if (Error e = handOver(source, content, "kdr-write-*", "temp file")) return e;
  auto grp = resolveGroup(owner, group);
  if (!grp) return grp.error();
  std::vector<std::string> args{"-D", "-m", octal(mode)};
  if (!owner.empty()) args.insert(args.end(), {"-o", owner});
  if (!grp->empty()) args.insert(args.end(), {"-g", *grp});
  args.insert(args.end(), {source.path, path});
  return run("install", args);
}

// Through the one careful reader: the files read here may lie in a home another user owns.
// Root's own files in root's directories are read as they are, a link there followed.
Result<std::string> ExecSystem::ReadFile(const std::string& path) {
  auto entry = readFollowingRootLinks(path);
  if (!entry) return fail(errorf("reading {}: {}", path, entry.error()));
  if (entry->dir) return fail(errorf("reading {}: {}", path, pathError("read", path, EISDIR)));
  return std::move(entry->content);
}

Result<bool> ExecSystem::FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errorf("stat {}: {}", path, pathError("stat", path, errno)));
}

Result<std::vector<std::string>> ExecSystem::ListDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return fail(errorf("listing {}: {}", path, pathError("open", path, errno)));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return fail(errorf("listing {}: {}", path, pathError("read", path, errno)));
  return names;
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

  // Mode and owner are applied through the descriptor the walk opened, so a link swapped in
  // meanwhile never receives them.
  auto dir = openDirectory(path, mode);
  if (!dir) return errorf("creating {}: {}", path, dir.error());
  if (::fchmod(dir->get(), mode & 0777) != 0) {
    return errorf("chmod {}: {}", path, pathError("chmod", path, errno));
  }
  return chownFd(dir->get(), path, owner, "");
}

Error ExecSystem::RemoveFile(const std::string& path) {
  if (!elevate.empty()) return run("rm", {"-f", path});
  auto failed = [&](int code) { return errorf("removing {}: {}", path, pathError("remove", path, code)); };
  auto entry = openParent(path);
  if (!entry) {
    const Errno* code = as<Errno>(entry.error());
    if (!code) return errorf("removing {}: {}", path, entry.error());
    return code->code == ENOENT ? Error() : failed(code->code);
  }
  const int dir = entry->dir.get();
  const char* name = entry->name.c_str();
  if (::unlinkat(dir, name, 0) == 0) return {};
  int code = errno;
  if (code == ENOENT) return {};
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return {};
  // Report the reason that fits what the path is: a directory's own, else the unlink's.
  if (errno != ENOTDIR) code = errno;
  if (code == ENOENT) return {};
  return failed(code);
}

}  // namespace kdr::sys
