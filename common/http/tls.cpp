/*
 * Builds the TLS client contexts and applies the peer checks of a single connection. A context
 * holds the trust store and is cached per trust source, while the name or address to match is set
 * on each SSL object before its handshake. When verification refuses a certificate, refusedForTime
 * captures its dates from the store, and handshakeFailure later puts them into the message.
 */
#include "common/http/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace kdr::http {

namespace {

// Reports the oldest queued error of this thread and empties the queue, so that leftovers are not
// blamed for a later failure.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// An ASN.1 time of a certificate as a point in time, when it is one.
std::optional<std::chrono::system_clock::time_point> timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  std::time_t seconds = ::timegm(&tm);
  // timegm signals failure with -1, so the one second before 1970 is treated as unreadable too.
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

bool isAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> clientTlsContext(const std::string& caFile) {
  // The environment is part of the key: OpenSSL reads it when the store is loaded.
  auto env = [](const char* name) { const char* v = std::getenv(name); return std::string(v ? v : ""); };
  // The prefix keeps the two kinds of source apart. Changing SSL_CERT_FILE while the program runs
  // gives a new key and therefore a freshly loaded store.
  std::string key = caFile.empty() ? "system\n" + env("SSL_CERT_FILE") + "\n" + env("SSL_CERT_DIR")
                                   : "file\n" + caFile;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<boost::asio::ssl::context>> cache;
  // Held while the store loads as well, so two threads asking for the same source cannot both
  // build it.
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return fail(Error::New("creating TLS context: " + opensslError()));
  // The asio context takes ownership of raw, so the early return below frees it; raw stays usable
  // as long as ctx lives.
  auto ctx = std::make_shared<boost::asio::ssl::context>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(raw)
                          : SSL_CTX_load_verify_locations(raw, caFile.c_str(), nullptr);
  if (ok != 1) return fail(Error::New("loading trusted certificates: " + opensslError()));
  // Stored only after loading succeeded: a failed load is tried again on the next call.
  cache[key] = ctx;
  return ctx;
}

Error prepareTlsConnection(SSL* ssl, const std::string& host) {
  if (isAddress(host)) {
    // An address is compared with the certificate's IP entries, not its DNS names, and SNI does
    // not allow literal addresses.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Error::New("setting TLS peer address: " + opensslError());
    }
    return {};
  }
  // SNI only tells the server which certificate to present; SSL_set1_host is what makes
  // verification compare the name.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return Error::New("setting TLS peer name: " + opensslError());
  }
  return {};
}

std::optional<CertificateTimeError> refusedForTime(X509_STORE_CTX* store) {
  int code = X509_STORE_CTX_get_error(store);
  if (code != X509_V_ERR_CERT_NOT_YET_VALID && code != X509_V_ERR_CERT_HAS_EXPIRED) return std::nullopt;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!cert) return std::nullopt;
  auto notBefore = timeOf(X509_get0_notBefore(cert));
  auto notAfter = timeOf(X509_get0_notAfter(cert));
  // Without both dates there is nothing to report, and the refusal is treated like any other
  // verification error.
  if (!notBefore || !notAfter) return std::nullopt;
  return CertificateTimeError{
      .notYetValid = code == X509_V_ERR_CERT_NOT_YET_VALID,
      .notBefore = *notBefore,
      .notAfter = *notAfter,
      .clock = std::chrono::system_clock::now(),
  };
}

std::string handshakeFailure(SSL* ssl, const std::string& fallback, const std::optional<CertificateTimeError>& time) {
  long result = SSL_get_verify_result(ssl);
  // The handshake broke for a reason other than the certificate, so the caller's own text is the
  // better explanation.
  if (result == X509_V_OK) return fallback;
  std::string text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
  if (time) {
    text += fmt::format(" (valid from {} until {}; this machine's clock reads {})", utcText(time->notBefore),
                        utcText(time->notAfter), utcText(time->clock));
  }
  return text;
}

}  // namespace kdr::http
