// For tests in any module that talk to the mock over HTTPS (header only; the test program
// defines KDR_TEST_CA as the path of scripts/test-ca): a throwaway CA and server certificate
// in a temporary directory, and the mock started with them.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/mock-backend/launcher.h"

namespace kdr::mock {

struct MockOverTLS : ::testing::Test {
  std::filesystem::path dir;  // ca.pem, server.pem, server.key
  std::unique_ptr<MockBackend> backend;

  // `certNames`: the host names and addresses the server certificate is made for.
  explicit MockOverTLS(std::string certNames = "127.0.0.1") : certNames_(std::move(certNames)) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kdr-mock-tls.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ASSERT_EQ(std::system((std::string(KDR_TEST_CA) + " " + dir.string() + " " + certNames_).c_str()), 0);
  }
  void TearDown() override {
    backend.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Starts the mock with `settings`.
  void start(std::vector<std::string> settings) {
    auto b = startOverTLS(dir.string(), settings);
    ASSERT_TRUE(b) << b.error().message();
    backend = std::move(*b);
  }

  // The CA that signed the server certificate, for clients to trust.
  std::string caFile() const { return (dir / "ca.pem").string(); }

 private:
  std::string certNames_;
};

}  // namespace kdr::mock
