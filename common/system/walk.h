// Resolving a path one component at a time from an open directory, so that a symbolic link
// planted by another user is never followed. Root writes into homes the kiosk account owns;
// that account can swap any entry of its home for a link at any moment, so every later step
// (create, chmod, chown, rename) acts on the directory that was opened, not on the path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/base/error.h"
#include "common/system/fd.h"
#include "common/system/system.h"

namespace kdr::sys {

// An open directory and the name of one entry in it: where an operation on a path acts.
struct DirEntry {
  Fd dir;            // the directory holding the entry, opened for reading
  std::string name;  // the entry's name; "." for the root itself
  std::string path;  // the entry's path as walked, for messages
  // The directory and every one the walk went through are root's (or this process's user's)
  // and writable by no one else: no other account can put anything there.
  bool trusted = false;
};

// Opens the directory that holds the last component of `path`. Links among the directories
// on the way are followed only while every directory so far is trusted: owned by root (or by
// this process's user) and writable by no one else. Below the first other directory - a home,
// /tmp - a link is refused with "<path> is a symbolic link; not following it", which wraps
// ErrSymlink; a ".." that would climb out of such a directory is refused too. System errors
// carry Errno and read "open <path>: <reason>", naming the component where the walk stopped.
Result<DirEntry> openParent(const std::string& path);

// Opens the directory `path` itself the same way; a link at `path` is refused wherever it is.
// With `create`, missing directories are made with that mode (reduced by the umask) and the
// failures read "mkdir <path>: <reason>".
Result<Fd> openDirectory(const std::string& path, std::optional<Mode> create);

// "<path> is a symbolic link, not <expected>; not following it", wrapping ErrSymlink.
Error symlinkRefused(const std::string& path, std::string_view expected);

// Flushes the directory `dir` to disk, so that an entry just created or renamed in it survives
// a power cut. A file system that cannot sync directories is no error.
Error syncDirectory(int dir, const std::string& path);

}  // namespace kdr::sys
