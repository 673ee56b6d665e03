// Test helpers (header only): a scratch directory, and stand-in programs that record how they
// were started. While a FakeTools lives, PATH holds only its directory, so a tool a test forgot
// to fake is "not found" instead of the machine's real one running.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kdr::sys::testing {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A fresh directory below `under` (TMPDIR, or /tmp, unless said), removed with its content at
// the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
    std::string base = under / "kdr-test-XXXXXX";
    if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    path = base;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return path + "/" + name; }
  // Names of the directory's entries, sorted.
  std::vector<std::string> entries(const std::string& sub = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? path : file(sub))) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string path;
};

// A fresh directory that only this process's user can write, as root's own directories are to
// root: below the test program's own directory, which the build made. trusted() says whether
// that holds all the way up (not where the build tree lies below a directory others can write).
class OwnScratchDir : public ScratchDir {
 public:
  OwnScratchDir() : ScratchDir(std::filesystem::read_symlink("/proc/self/exe").parent_path()) {
    ::chmod(path.c_str(), 0755);
  }

  bool trusted() const {
    for (std::filesystem::path p = path;; p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
          (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
      }
      if (p == p.parent_path()) return true;
    }
  }
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Stand-in programs in a scratch directory that alone makes up PATH.
class FakeTools {
 public:
  FakeTools() : path_("PATH", dir.path) {}

  // A program `name` that appends its name and arguments to the call log, then runs the
  // shell text `body` (only absolute paths reach other programs). Returns its path.
  std::string add(const std::string& name, const std::string& body = "") {
    std::string file = dir.file(name);
    writeText(file,
              "#!/bin/sh\n"
              "{ printf '%s\\n' \"${0##*/}\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done;"
              " printf '%s\\n' '--end--'; } >> \"${0%/*}/.calls\"\n" +
                  body + "\n");
    ::chmod(file.c_str(), 0755);
    return file;
  }

  // Every recorded call: the program's name, then its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(readText(dir.file(".calls")));
    std::vector<std::string> call;
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        out.push_back(call);
        call.clear();
      } else {
        call.push_back(line);
      }
    }
    return out;
  }

  ScratchDir dir;

 private:
  ScopedEnv path_;
};

}  // namespace kdr::sys::testing
