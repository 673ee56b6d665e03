// File operations shared by ExecSystem: writing files whole by rename and synced to disk,
// directories with their mode and owner, ownership that never follows a symbolic link another
// user could have planted (see walk.h), and system-call errors in the form "op path: reason".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/fd.h"
#include "common/system/system.h"

namespace kdr::sys {

// The system error number behind an error, found with as<Errno>(err).
struct Errno {
  int code = 0;
};

// The system's text for an error number, starting lower-case ("no such file or directory").
std::string errnoText(int code);
// "op path: reason", carrying Errno{code}.
Error pathError(std::string_view op, std::string_view path, int code);

// Cause of the refusal to act on a symbolic link where a directory or file of its own is
// expected; reachable with is(err, ErrSymlink).
extern const Error ErrSymlink;

// The directory part of a path: "." without a slash, "/" for a file in the root.
std::string dirOf(const std::string& path);

// The directory for temporary files: TMPDIR when set, otherwise /tmp.
std::string tempDir();

// A new temporary file: `pattern` with its "*" replaced by a random number, created exclusively
// in `dir` with mode 0600. Returns the open descriptor and fills `path`.
Result<int> createTemp(const std::string& dir, const std::string& pattern, std::string& path);

// The same in the open directory `dir`, whose path `dirPath` names it in errors; fills `name`
// with the new file's name in `dir`.
Result<int> createTempAt(int dir, const std::string& dirPath, const std::string& pattern,
                         std::string& name);

// Content handed to another program by a path: a file without a name in the temp directory,
// which the program opens as /proc/<pid>/fd/<n> while `fd` keeps it, so that a killed run leaves
// nothing behind (<pid> as the mounted /proc numbers this process, which is not getpid() where
// /proc belongs to another PID namespace); where the file system cannot make one, or /proc has
// no entry for this process, a file named from `pattern`, removed with this.
struct HandedFile {
  Fd fd;
  std::string path;   // what the program is given
  std::string named;  // the named file's path, if one had to be made
  ~HandedFile();
};

// Puts `content` into `f`; `what` names the file in errors ("creating temp file: …").
Error handOver(HandedFile& f, std::string_view content, const std::string& pattern, const std::string& what);

// Writes all of `content` to `fd`; `path` names the file in the error.
Error writeAll(int fd, std::string_view content, const std::string& path);

// The group name to pass to a tool for `owner` and `group`: empty without an owner, `group`
// when given and known, otherwise the name of the owner's primary group.
Result<std::string> resolveGroup(const std::string& owner, const std::string& group);

// Gives `path` the user `owner` and `group` (the owner's primary group when empty); nothing
// to do without an owner. A symbolic link at `path`, or on the way below a directory another
// user owns, is refused, never followed.
Error chownPath(const std::string& path, const std::string& owner, const std::string& group);

// The same for an open file; `path` names it in errors.
Error chownFd(int fd, const std::string& path, const std::string& owner, const std::string& group);

// Writes `content` to a file through the system s with mode 0600: for secrets.
Error WriteSecretFile(System& s, const std::string& path, const std::string& content,
                      const std::string& owner);

}  // namespace kdr::sys
