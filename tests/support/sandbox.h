// Helpers for the tests that run inside scripts/sandbox (header only): the check that they
// do, shell commands for preparing the simulated machine, file status, and the sandbox stubs'
// state and call log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/system/exec.h"
#include "tests/support/fake_tools.h"

namespace kdr::sys::testing {

// Ends the test program unless scripts/sandbox started it. Sandbox tests create accounts and
// write below /etc, so each test program calls this while it initialises, before any test runs.
inline bool requireSandbox() {
  const char* flag = std::getenv("KDR_SANDBOX");
  struct stat st {};
  if (!flag || std::strcmp(flag, "1") != 0 || ::stat("/run/kdr-sandbox/inside", &st) != 0) {
    std::fputs("refusing to run: these tests change accounts and system files; "
               "start them through scripts/sandbox\n",
               stderr);
    std::_Exit(2);
  }
  return true;
}

// Runs a shell command, failing the test when it fails.
inline std::string sh(const std::string& command) {
  ProcessResult r = runProcess("/bin/sh", {"-c", command});
  EXPECT_FALSE(r.err) << command << ": " << r.err.message() << ": " << r.output;
  return r.output;
}

struct FileStatus {
  bool exists = false;
  bool link = false;
  bool dir = false;
  unsigned mode = 0;  // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
};

inline FileStatus statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), st.st_mode & 07777u, st.st_uid, st.st_gid};
}

inline std::string stubState(const std::string& name) {
  const char* dir = std::getenv("KDR_SANDBOX_STATE");
  return std::string(dir ? dir : "/var/lib/kdr-sandbox") + "/" + name;
}

inline std::string stubLog() {
  const char* log = std::getenv("KDR_SANDBOX_LOG");
  return readText(log ? log : "/var/log/kdr-sandbox/calls.log");
}

}  // namespace kdr::sys::testing
