#include "common/system/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/system/fd.h"
#include "common/system/files.h"
#include "common/system/walk.h"

namespace kdr::sys {
namespace {

// The plain reason why an entry of this type is not read; empty for a regular file or a
// directory.
std::string typeRefused(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFDIR: return {};
    case S_IFLNK: return "is a symbolic link";
    case S_IFIFO: return "is a fifo";
    case S_IFSOCK: return "is a socket";
    case S_IFCHR: return "is a character device";
    case S_IFBLK: return "is a block device";
  }
  return "is not a regular file";
}

std::string sizeText(std::size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

Error tooLarge(const std::string& path, std::size_t limit) {
  return refusal(path, "is larger than " + sizeText(limit));
}

FileEntry entryOf(const struct stat& st) {
  return FileEntry{.dir = S_ISDIR(st.st_mode),
                   .mode = static_cast<Mode>(st.st_mode & 07777),
                   .uid = st.st_uid,
                   .gid = st.st_gid,
                   .content = {}};
}

// The refusal for an entry the open itself turned down, or the open's own error. Nothing is
// read here: the entry's type only names the reason.
Error openFailed(const DirEntry& at, const std::string& path, int code) {
  // O_NOFOLLOW on the last component fails only on a link there; the walk has done the rest.
  if (code == ELOOP) return refusal(path, "is a symbolic link");
  // Another process holds a lease on the file: it would be kept waiting for.
  if (code == EWOULDBLOCK) return refusal(path, "is leased by another program");
  struct stat st {};
  if (code == ENXIO && ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (std::string why = typeRefused(st.st_mode); !why.empty()) return refusal(path, why);
  }
  return pathError("open", path, code);
}

}  // namespace

Error refusal(const std::string& path, const std::string& reason) {
  bool link = reason == "is a symbolic link";
  return Error::Typed(Refusal{reason},
                      fmt::format("{} {}; not {} it", path, reason, link ? "following" : "reading"),
                      link ? ErrSymlink : Error());
}

namespace {

// Reads the entry `at` names; `path` names it in messages.
Result<FileEntry> readIn(const DirEntry& at, const std::string& path, std::size_t limit) {
  // O_NONBLOCK: a fifo opens at once instead of waiting for a writer, and a leased file fails
  // instead of waiting for the lease to break. O_NOCTTY: a terminal never becomes ours.
  Fd fd(::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(openFailed(at, path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
  if (std::string why = typeRefused(st.st_mode); !why.empty()) return fail(refusal(path, why));
  FileEntry entry = entryOf(st);
  if (entry.dir) return entry;
  // Only another account could have made a file of root's in root's directories large.
  const bool bounded = !(at.trusted && (st.st_uid == 0 || st.st_uid == ::geteuid()));
  if (st.st_size < 0 || (bounded && static_cast<std::size_t>(st.st_size) > limit)) return fail(tooLarge(path, limit));

  // The size may grow after fstat (or be told as 0, as in /proc): one byte beyond the bound
  // is enough to know.
  std::string& out = entry.content;
  out.resize(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 4096));
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (bounded && got > limit) return fail(tooLarge(path, limit));
      out.resize(bounded ? std::min(out.size() * 2, limit + 1) : out.size() * 2);
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    got += static_cast<std::size_t>(n);
  }
  if (bounded && got > limit) return fail(tooLarge(path, limit));
  out.resize(got);
  return entry;
}

}  // namespace

Result<FileEntry> readEntry(const std::string& path, std::size_t limit) {
  auto at = openParent(path);
  if (!at) return fail(at.error());
  return readIn(*at, path, limit);
}

Result<FileEntry> readFollowingRootLinks(const std::string& path) {
  std::string current = path;
  for (int links = 0;; ++links) {
    auto at = openParent(current);
    if (!at) return fail(at.error());
    struct stat st {};
    if (!at->trusted || ::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      return readIn(*at, current, maxReadSize);
    }
    // As the kernel resolves a path: at most 40 links.
    if (links == 40) return fail(pathError("open", path, ELOOP));
    std::string target(4096, '\0');
    ssize_t n = ::readlinkat(at->dir.get(), at->name.c_str(), target.data(), target.size());
    if (n < 0) return fail(pathError("readlink", current, errno));
    target.resize(static_cast<std::size_t>(n));
    current = target.starts_with('/') ? target : dirOf(at->path) + "/" + target;
  }
}

Result<FileEntry> statEntry(const std::string& path) {
  auto at = openParent(path);
  if (!at) return fail(at.error());
  // O_PATH opens the entry itself, a link included, and reads nothing.
  Fd fd(::openat(at->dir.get(), at->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
  if (std::string why = typeRefused(st.st_mode); !why.empty()) return fail(refusal(path, why));
  return entryOf(st);
}

}  // namespace kdr::sys
