// What the check needs to know about the machine beyond the System's questions: a file's mode,
// ownership and content from one open, whether a service is enabled, a file's capabilities and group membership.
// All of it is read only.
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::check {

struct FileInfo {
  bool exists = false;
  bool dir = false;
  sys::Mode mode = 0;  // permission bits
  std::string owner;
  std::string group;
  std::string content;  // a regular file's bytes, when asked for
  // Why the entry was not looked at, as a plain phrase ("is a symbolic link", "is a fifo", "is
  // larger than 1 MiB"); nothing but `exists` is set then.
  std::string refused;
};

class Facts {
 public:
  virtual ~Facts() = default;
  // The entry at `path` as one descriptor opened on it sees it (sys::readEntry, or without
  // `content` sys::statEntry), so that mode, owner and content belong together. A link at
  // `path`, and anything but a regular file or a directory, is refused and never read; a link
  // on the way below another user's directory fails with an error wrapping sys::ErrSymlink.
  virtual Result<FileInfo> fileInfo(const std::string& path, bool content) = 0;
  virtual Result<bool> serviceEnabled(const std::string& name) = 0;
  // The file's capabilities as "cap_a,cap_b=ep"; empty when it has none.
  virtual Result<std::string> capabilities(const std::string& path) = 0;
  // Whether `user` belongs to `group`, as its primary group or as a member.
  virtual Result<bool> inGroup(const std::string& user, const std::string& group) = 0;
  virtual Result<std::string> primaryGroup(const std::string& user) = 0;
};

// The machine this process runs on.
class MachineFacts : public Facts {
 public:
  Result<FileInfo> fileInfo(const std::string& path, bool content) override;
  Result<bool> serviceEnabled(const std::string& name) override;
  Result<std::string> capabilities(const std::string& path) override;
  Result<bool> inGroup(const std::string& user, const std::string& group) override;
  Result<std::string> primaryGroup(const std::string& user) override;
};

// Capability text in one spelling: "cap_x+ep" and "cap_x=ep" are the same set.
std::string normalCapabilities(const std::string& caps);

}  // namespace kdr::check
