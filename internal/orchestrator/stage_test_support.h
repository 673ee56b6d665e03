// Test support for the stage tests: a mock backend serving files from a temporary
// directory, and console output with the step durations masked.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/mock-backend/launcher.h"

namespace kdr::orchestrator::testing {

// A temporary directory removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kdr-stage-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Starts kdr-mock-backend on 127.0.0.1 serving `files`, with extra settings.
inline std::unique_ptr<mock::MockBackend> startBackend(const std::filesystem::path& files,
                                                       std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--files", files.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto b = mock::MockBackend::Start(args);
  if (!b) ADD_FAILURE() << b.error().message();
  return b ? std::move(*b) : nullptr;
}

// The backend's request log as JSON text.
inline std::string requestLog(const mock::MockBackend& b) {
  auto a = mock::call(b.port(), {.target = "/admin/requests"});
  return a ? a->body : a.error().message();
}

// Console text with every step duration "(1.2s)" written as "(T)".
inline std::string masked(const std::ostringstream& out) {
  static const std::regex duration(R"(\(\d+\.\ds\))");
  return std::regex_replace(out.str(), duration, "(T)");
}

}  // namespace kdr::orchestrator::testing
