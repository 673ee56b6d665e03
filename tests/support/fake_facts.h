// Facts read from a FakeSystem, for the check's tests: the fake's files, services,
// capabilities and group memberships; every account's primary group bears its name.
#pragma once

#include "tests/support/fake_system.h"
#include "internal/check/facts.h"

namespace kdr::check {

class FakeFacts : public Facts {
 public:
  explicit FakeFacts(sys::FakeSystem& fs) : fs_(fs) {}

  Result<FileInfo> fileInfo(const std::string& path) override {
    auto it = fs_.files.find(path);
    if (it == fs_.files.end()) return FileInfo{};
    const auto& f = it->second;
    return FileInfo{.exists = true, .dir = f.dir, .mode = f.mode, .owner = f.owner, .group = f.group};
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
