// For tests in any module: runs kdr-mock-backend as a child process and talks plain HTTP or
// HTTPS to it on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace kdr::mock {

// Where the build put kdr-mock-backend.
std::string executablePath();

struct Listening {
  std::string address;  // as printed: "127.0.0.1" or "[::1]"
  std::uint16_t port = 0;
  bool tls = false;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;
};

class MockBackend {
 public:
  // Starts the mock with `args` (its command line without the program name) and waits until
  // every listener is up. The child gets SIGTERM when this object goes, or when the test
  // process dies.
  static Result<std::unique_ptr<MockBackend>> Start(const std::vector<std::string>& args);
  ~MockBackend();
  MockBackend(const MockBackend&) = delete;
  MockBackend& operator=(const MockBackend&) = delete;

  const std::vector<Listening>& listeners() const { return listeners_; }
  // The first listener.
  std::uint16_t port() const { return listeners_.front().port; }
  std::string url() const { return listeners_.front().url(); }
  pid_t pid() const { return pid_; }

 private:
  MockBackend() = default;
  pid_t pid_ = -1;
  std::vector<Listening> listeners_;
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Host header and, over TLS, the name the certificate must match; default 127.0.0.1:PORT.
  std::string host;
  // Set: HTTPS, trusting only the certificates in this PEM file.
  std::string caFile;
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const;
};

// One request to 127.0.0.1:`port` on a fresh connection; the whole answer is read.
Result<Answer> call(std::uint16_t port, const Call& c);

// Starts the mock on 127.0.0.1 over plain HTTP, serving the files in `filesDir`, with `extra`
// settings.
Result<std::unique_ptr<MockBackend>> startServing(const std::string& filesDir, std::vector<std::string> extra = {});

// Starts the mock on 127.0.0.1 over HTTPS only, with the server.pem and server.key that
// scripts/test-ca wrote into `certDir`, and `extra` settings.
Result<std::unique_ptr<MockBackend>> startOverTLS(const std::string& certDir, std::vector<std::string> extra = {});

// The requests the mock has seen, as the JSON text of its admin log, or why it did not answer.
std::string requestLog(const MockBackend& b);

}  // namespace kdr::mock
