// TLS client settings shared by every HTTPS connection (inside the http module only).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "common/base/error.h"
#include "common/http/http.h"

namespace kdr::http {

// The client context for a trust source: `caFile` when given, else the system's store, where
// SSL_CERT_FILE and SSL_CERT_DIR override the built-in locations. Built once per source.
Result<std::shared_ptr<boost::asio::ssl::context>> clientTlsContext(const std::string& caFile);

// Sets SNI (for names only) and the name or address the peer certificate must match.
Error prepareTlsConnection(SSL* ssl, const std::string& host);

// The certificate that verification is looking at in `store`, when the error it found there
// is that the clock lies outside the certificate's validity.
std::optional<CertificateTimeError> refusedForTime(X509_STORE_CTX* store);

// Why a handshake failed, naming the certificate check that refused the peer when there is one
// and, for a certificate refused for its dates (`time`), those dates and the clock's reading.
std::string handshakeFailure(SSL* ssl, const std::string& fallback, const std::optional<CertificateTimeError>& time);

}  // namespace kdr::http
