// Test support for the stage tests: a fixture with a fake machine, a console and a mock
// backend serving files from a temporary directory; console output with the step durations
// masked; an enrolment client that must not be called; a stand-in account look-up.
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

#include "common/base/context.h"
#include "tests/support/fake_system.h"
#include "internal/enroll/client.h"
#include "internal/orchestrator/mesh_installer.h"
#include "internal/ui/ui.h"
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
  auto b = mock::startServing(files.string(), extra);
  if (!b) ADD_FAILURE() << b.error().message();
  return b ? std::move(*b) : nullptr;
}

// Console text with every step duration "(1.2s)" written as "(T)".
inline std::string masked(const std::ostringstream& out) {
  static const std::regex duration(R"(\(\d+\.\ds\))");
  return std::regex_replace(out.str(), duration, "(T)");
}

// What every stage test works with; each fixture fills tmp/files and starts the backend
// itself.
struct StageTest : ::testing::Test {
  sys::FakeSystem fs;
  std::ostringstream out;
  std::istringstream in;
  ui::UI console{out, in};
  TempDir tmp;
  std::unique_ptr<mock::MockBackend> backend;
  Context ctx;
};

// The enrolment client is not used by the stages after enrolment.
struct NoEnrolment : enroll::Backend {
  kdr::Result<enroll::IntentResponse> EnrolIntent(Context&, const std::string&, const std::string&,
                                                  const std::string&) override {
    return fail(Error::New("unexpected enrolment call"));
  }
  kdr::Result<enroll::PollResponse> EnrolPoll(Context&, const std::string&) override {
    return fail(Error::New("unexpected enrolment call"));
  }
};

// korvane as uid 1000 with its usual home, whatever this machine's user database says.
inline kdr::Result<AccountInfo> korvaneAccount(const std::string&) { return AccountInfo{"1000", "/home/korvane"}; }

// Puts `fn` in place of the account look-up for as long as the object lives.
struct LookupOverride {
  decltype(lookupUser) saved = lookupUser;
  explicit LookupOverride(decltype(lookupUser) fn) { lookupUser = std::move(fn); }
  ~LookupOverride() { lookupUser = std::move(saved); }
  LookupOverride(const LookupOverride&) = delete;
  LookupOverride& operator=(const LookupOverride&) = delete;
};

}  // namespace kdr::orchestrator::testing
