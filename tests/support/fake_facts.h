// Facts read from a FakeSystem, for the check's tests: the fake's files, services,
// capabilities and group memberships; every account's primary group bears its name.
#pragma once

#include "common/system/files.h"
#include "internal/check/facts.h"
#include "tests/support/fake_system.h"

namespace kdr::check {

class FakeFacts : public Facts {
 public:
  explicit FakeFacts(sys::FakeSystem& fs) : fs_(fs) {}

  // As the machine's reader sees the fake's files: an entry marked refused is never read (a
  // file refused only for its size still gives its status), and one refused as a link stops
  // every path below it.
  Result<FileInfo> fileInfo(const std::string& path, bool content) override {
    for (std::string dir = sys::dirOf(path); dir != "/" && dir != "."; dir = sys::dirOf(dir)) {
      auto it = fs_.files.find(dir);
      if (it != fs_.files.end() && it->second.refused == "is a symbolic link") {
        return fail(Error::Wrap(dir + " is a symbolic link; not following it", sys::ErrSymlink));
      }
    }
    auto it = fs_.files.find(path);
    if (it == fs_.files.end()) return FileInfo{};
    const auto& f = it->second;
    bool sizeOnly = f.refused.starts_with("is larger than");
    if (!f.refused.empty() && (content || !sizeOnly)) return FileInfo{.exists = true, .refused = f.refused};
    return FileInfo{.exists = true, .dir = f.dir, .mode = f.mode, .owner = f.owner, .group = f.group,
                    .content = content && !f.dir ? f.content : "", .refused = {}};
  }
  Result<bool> serviceEnabled(const std::string& name) override {
    auto it = fs_.services.find(name);
    return it != fs_.services.end() && it->second.enabled;
  }
  Result<std::string> capabilities(const std::string& path) override {
    auto it = fs_.capabilities.find(path);
    return it == fs_.capabilities.end() ? std::string() : normalCapabilities(it->second);
  }
  Result<bool> inGroup(const std::string& user, const std::string& group) override {
    auto it = fs_.users.find(user);
    return user == group || (it != fs_.users.end() && it->second.groups.contains(group));
  }
  Result<std::string> primaryGroup(const std::string& user) override { return user; }

 private:
  sys::FakeSystem& fs_;
};

}  // namespace kdr::check
