// Reading a file that another user may control. The kiosk account owns its home and can put a
// link, a fifo or a huge sparse file at any name there, or swap a file for a link at any
// moment. A read therefore opens the name once, through the path walk (walk.h), without
// following a link at its end and without blocking; asks that descriptor what it opened; and
// reads a regular file only, and only up to a bound. Type, mode, owner and size come from the
// same descriptor as the content, so they always describe the bytes read.
//
// Root's own files in root's own directories (/etc/hosts, whose directories only root can
// write) are no other account's to grow or swap: there the bound does not apply, and
// readFollowingRootLinks follows a link that root put there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::sys {

// The most a read takes in: every file the installer reads or writes is far smaller.
inline constexpr std::size_t maxReadSize = 1 << 20;

// Why an entry is not read, as a plain phrase: "is a symbolic link", "is a fifo", "is larger
// than 1 MiB". Found with as<Refusal>(err); a refused link also wraps ErrSymlink.
struct Refusal {
  std::string reason;
};

// "<path> <reason>; not reading it" ("...; not following it" for a link), carrying Refusal.
Error refusal(const std::string& path, const std::string& reason);

// An entry as one open descriptor saw it.
struct FileEntry {
  bool dir = false;
  Mode mode = 0;  // permission bits, with the set-id and sticky bits
  uid_t uid = 0;
  gid_t gid = 0;
  std::string content;  // a regular file's bytes, from readEntry
};

// Opens `path` and, when it is a regular file of at most `limit` bytes, reads it whole; a
// directory gives its status without content. Anything else is refused and never read: a link
// at `path`, a fifo, a socket, a device, a larger file. Links on the way are followed only as
// openParent allows. A file of root's (or this process's user's) in a directory openParent
// trusts is read whatever its size. A missing entry fails with "open <path>: no such file or
// directory" (Errno ENOENT); other failures read "open <path>: <reason>" or "read <path>:
// <reason>".
Result<FileEntry> readEntry(const std::string& path, std::size_t limit = maxReadSize);

// readEntry, except that a symbolic link at `path` in a trusted directory is followed (only
// root can have put it there) and its target read by the same rules, at most 40 links deep;
// errors name the path where the read stopped. This is how ExecSystem::ReadFile reads.
Result<FileEntry> readFollowingRootLinks(const std::string& path);

// The status of the entry at `path` through a descriptor on the entry itself, without opening
// it for reading: a regular file (whatever its size) or a directory; anything else is refused
// as by readEntry.
Result<FileEntry> statEntry(const std::string& path);

}  // namespace kdr::sys
