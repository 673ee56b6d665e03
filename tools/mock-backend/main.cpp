// kdr-mock-backend: a stand-in for the maker's backend, for tests and demonstrations.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "tools/mock-backend/backend.h"
#include "tools/mock-backend/options.h"
#include "tools/mock-backend/server.h"

namespace {

void ignoreStop(int) {}

// Replaced whole, so a script polling for the file never reads half of it.
bool writePortFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kdr::mock;
  auto opts = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::fprintf(stderr, "kdr-mock-backend: %s\n%s", opts.error().message().c_str(), usageText);
    return 2;
  }
  if (opts->help) {
    std::fputs(usageText, stdout);
    return 0;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(opts->filesDir, ec)) {
    std::fprintf(stderr, "kdr-mock-backend: --files %s is not a directory\n", opts->filesDir.c_str());
    return 2;
  }

  // Only the main thread takes the stop signals; every thread started later inherits the mask.
  // A handler first: a signal ignored since our parent started us would never reach sigwait.
  std::signal(SIGINT, ignoreStop);
  std::signal(SIGTERM, ignoreStop);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  static Backend backend(opts->settings, opts->filesDir, opts->repoDir);
  auto lines = startServer(backend, opts->server);
  if (!lines) {
    std::fprintf(stderr, "kdr-mock-backend: %s\n", lines.error().message().c_str());
    return 1;
  }
  std::string text;
  for (const auto& line : *lines) text += line + "\n";
  if (!opts->portFile.empty() && !writePortFile(opts->portFile, text)) {
    std::fprintf(stderr, "kdr-mock-backend: cannot write %s\n", opts->portFile.c_str());
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::fflush(stderr);
  _exit(0);  // connection threads may still be running: skip destructors
}
