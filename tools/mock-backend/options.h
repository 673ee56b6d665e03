// The mock backend's command line.
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"
#include "tools/mock-backend/server.h"
#include "tools/mock-backend/settings.h"

namespace kdr::mock {

struct Options {
  ServerConfig server;
  std::string filesDir = ".";
  std::string repoDir;
  std::string portFile;
  Settings settings;
  bool help = false;
};

// Parses "--name value" and "--name=value" arguments (argv without the program name).
Result<Options> parseCommandLine(const std::vector<std::string>& args);

// Parses "ADDR:PORT", with IPv6 addresses in brackets: "[::1]:0".
Result<ListenSpec> parseListen(const std::string& text, bool tls);

extern const char* const usageText;

}  // namespace kdr::mock
