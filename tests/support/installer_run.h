// The installer run as a process of its own, the way the sandbox tests start the real
// executable: nothing on standard input, its output captured, bounded in time (header only).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kdr::sys::testing {

struct InstallerRun {
  bool ended = false;  // within the limit; otherwise it was killed
  int status = -1;     // its exit status; -1 when killed by a signal or not started
  std::string output;  // standard output and error together
};

// Runs `command` (the program, then its arguments) with standard input from /dev/null, in this
// process's environment less the entries named in `unset` ("NAME"), with each "NAME=value" of
// `env` in place of an inherited entry of that name. Killed after `limit`: a bound on the test,
// not a verdict on the run's speed.
inline InstallerRun runInstallerProcess(std::vector<std::string> command, const std::vector<std::string>& env,
                                        std::chrono::seconds limit = std::chrono::minutes(5),
                                        const std::vector<std::string>& unset = {}) {
  auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    for (const auto& x : env) dropped = dropped || named(entry, std::string_view(x).substr(0, x.find('=')));
    for (const auto& name : unset) dropped = dropped || named(entry, name);
    if (!dropped) envStrings.emplace_back(entry);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp, argv;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);

  InstallerRun run;
  char outPath[] = "/tmp/kdr-installer-output-XXXXXX";
  int out = ::mkstemp(outPath);
  if (out < 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out);
  if (rc == 0) {
    int ws = 0;
    run.ended = true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &ws, 0);
        run.ended = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  std::ifstream in(outPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  run.output = text.str();
  ::unlink(outPath);
  return run;
}

}  // namespace kdr::sys::testing
