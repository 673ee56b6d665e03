#include "common/http/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace kdr::http {

namespace {

std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

bool isAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> clientTlsContext(const std::string& caFile) {
  // The environment is part of the key: OpenSSL reads it when the store is loaded.
  auto env = [](const char* name) { const char* v = std::getenv(name); return std::string(v ? v : ""); };
  std::string key = caFile.empty() ? "system\n" + env("SSL_CERT_FILE") + "\n" + env("SSL_CERT_DIR")
                                   : "file\n" + caFile;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<boost::asio::ssl::context>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return fail(Error::New("creating TLS context: " + opensslError()));
  auto ctx = std::make_shared<boost::asio::ssl::context>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(raw)
                          : SSL_CTX_load_verify_locations(raw, caFile.c_str(), nullptr);
  if (ok != 1) return fail(Error::New("loading trusted certificates: " + opensslError()));
  cache[key] = ctx;
  return ctx;
}

Error prepareTlsConnection(SSL* ssl, const std::string& host) {
  if (isAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Error::New("setting TLS peer address: " + opensslError());
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return Error::New("setting TLS peer name: " + opensslError());
  }
  return {};
}

std::string handshakeFailure(SSL* ssl, const std::string& fallback) {
  long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
  }
  return fallback;
}

}  // namespace kdr::http
