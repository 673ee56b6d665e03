// The mock backend's sockets: plain and TLS listeners, one thread per connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "tools/mock-backend/backend.h"

namespace kdr::mock {

struct ListenSpec {
  std::string address;  // an IP address, IPv6 without brackets
  std::uint16_t port = 0;
  bool tls = false;
};

struct ServerConfig {
  std::vector<ListenSpec> listeners;
  std::string certFile;  // PEM chain, for TLS listeners
  std::string keyFile;
};

// Binds every listener, then serves each on its own thread for the rest of the process.
// Returns one line per listener, "listening on 127.0.0.1:40123" with " (https)" after a TLS
// one, in the order of `config.listeners`.
Result<std::vector<std::string>> startServer(Backend& backend, const ServerConfig& config);

}  // namespace kdr::mock
