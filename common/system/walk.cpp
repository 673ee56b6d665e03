#include "common/system/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "common/system/files.h"

namespace kdr::sys {

Error symlinkRefused(const std::string& path, std::string_view expected) {
  return Error::Wrap(fmt::format("{} is a symbolic link, not {}; not following it", path, expected),
                     ErrSymlink);
}

Error syncDirectory(int dir, const std::string& path) {
  if (::fsync(dir) == 0 || errno == EINVAL) return {};
  return pathError("sync", path, errno);
}

namespace {

// As the kernel resolves a path: at most this many links on the way.
constexpr int maxLinks = 40;

Error linkRefused(const std::string& path) {
  return Error::Wrap(fmt::format("{} is a symbolic link; not following it", path), ErrSymlink);
}

Error climbRefused(const std::string& path) {
  return Error::New(fmt::format("{}: leads out of a directory another user can change; not following it", path));
}

// Only root (and this process) can create entries in such a directory.
bool trustedDir(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The components of `path`, without empty ones and ".".
std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A walk in progress: the directory reached, its path and whether links in it may be followed.
struct Walk {
  Fd dir;
  std::string path;
  bool trusted = false;
  int links = 0;
};

Error start(Walk& w, std::string_view path) {
  w.path = path.starts_with('/') ? "/" : "";
  w.dir = Fd(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!w.dir) return pathError("open", path.starts_with('/') ? "/" : ".", errno);
  struct stat st {};
  if (::fstat(w.dir.get(), &st) != 0) return pathError("open", w.path, errno);
  w.trusted = trustedDir(st);
  return {};
}

// Goes up to the parent of the directory reached. Out of a directory another user can change
// that would leave the part of the tree the walk has vetted.
Error up(Walk& w) {
  std::string at = joinPath(w.path, "..");
  if (!w.trusted) return climbRefused(at);
  w.dir = Fd(::openat(w.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!w.dir || ::fstat(w.dir.get(), &st) != 0) return pathError("open", at, errno);
  w.path = at;
  w.trusted = trustedDir(st);
  return {};
}

// Puts the target of the link `name` in the walk's directory in front of `todo`.
Error follow(Walk& w, const std::string& name, const std::string& at, std::deque<std::string>& todo) {
  if (++w.links > maxLinks) return pathError("open", at, ELOOP);
  std::string target(4096, '\0');
  ssize_t n = ::readlinkat(w.dir.get(), name.c_str(), target.data(), target.size());
  if (n < 0) return pathError("readlink", at, errno);
  target.resize(static_cast<std::size_t>(n));
  auto parts = components(target);
  todo.insert(todo.begin(), parts.begin(), parts.end());
  if (target.starts_with('/')) {
    int links = w.links;
    if (Error e = start(w, "/")) return e;
    w.links = links;
  }
  return {};
}

// Walks every component of `todo`. `create`: make missing directories with that mode.
// `isTarget`: the last component is the directory asked for, so a link there is refused even
// in a trusted directory.
Error descend(Walk& w, std::deque<std::string> todo, std::optional<Mode> create, bool isTarget) {
  const char* op = create ? "mkdir" : "open";
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    std::string at = joinPath(w.path, name);
    if (name == "..") {
      if (Error e = up(w)) return e;
      continue;
    }
    Fd next(::openat(w.dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(w.dir.get(), name.c_str(), *create & 0777) != 0 && errno != EEXIST) {
        return pathError("mkdir", at, errno);
      }
      // The new entry must reach the disk with the directory that holds it.
      Fd parent(::openat(w.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (parent) {
        if (Error e = syncDirectory(parent.get(), w.path)) return e;
      }
      next = Fd(::openat(w.dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) return pathError(op, at, errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return pathError(op, at, errno);
    if (S_ISLNK(st.st_mode)) {
      if (isTarget && todo.empty()) return symlinkRefused(at, "a directory");
      if (!w.trusted) return linkRefused(at);
      if (Error e = follow(w, name, at, todo)) return e;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return pathError(op, at, ENOTDIR);
    w.dir = std::move(next);
    w.path = at;
    w.trusted = w.trusted && trustedDir(st);
  }
  return {};
}

// The walk's directory opened for reading: an O_PATH descriptor can name a directory for
// the *at calls, but not be synced, chmod-ed or chown-ed.
Result<Fd> readable(const Walk& w) {
  Fd fd(::openat(w.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(pathError("open", w.path.empty() ? "." : w.path, errno));
  return fd;
}

}  // namespace

Result<DirEntry> openParent(const std::string& path) {
  if (path.empty()) return fail(pathError("open", path, ENOENT));
  auto todo = components(path);
  std::string last = todo.empty() ? "." : todo.back();
  if (!todo.empty()) todo.pop_back();
  Walk w;
  if (Error e = start(w, path)) return fail(e);
  if (Error e = descend(w, std::move(todo), std::nullopt, false)) return fail(e);
  if (last == ".." && !w.trusted) return fail(climbRefused(joinPath(w.path, last)));
  auto dir = readable(w);
  if (!dir) return fail(dir.error());
  return DirEntry{std::move(*dir), last, joinPath(w.path, last), w.trusted};
}

Result<Fd> openDirectory(const std::string& path, std::optional<Mode> create) {
  if (path.empty()) return fail(pathError(create ? "mkdir" : "open", path, ENOENT));
  Walk w;
  if (Error e = start(w, path)) return fail(e);
  if (Error e = descend(w, components(path), create, true)) return fail(e);
  return readable(w);
}

}  // namespace kdr::sys
