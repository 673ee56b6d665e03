// Test support: a server certificate with the validity dates a test chooses (valid from
// tomorrow, expired yesterday), signed by a throwaway test CA, for a client whose clock lies
// outside them. Made with OpenSSL's library: its command line of this Debian release cannot
// choose a start date. Header only.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace kdr::http::testing {

// Writes `certFile` and `keyFile`: a certificate for `names` (a subjectAltName value such as
// "DNS:localhost,IP:127.0.0.1"), valid from `notBefore` until `notAfter` to the second, signed
// by the CA in `caFile` and `caKeyFile` (PEM).
inline void writeDatedCertificate(const std::string& caFile, const std::string& caKeyFile, const std::string& certFile,
                                  const std::string& keyFile, std::chrono::system_clock::time_point notBefore,
                                  std::chrono::system_clock::time_point notAfter,
                                  const std::string& names = "DNS:localhost,IP:127.0.0.1") {
  auto fail = [](const std::string& what) { throw std::runtime_error("dated certificate: " + what); };
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  auto open = [&](const std::string& path, const char* mode) {
    std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), mode));
    if (!f) fail("cannot open " + path);
    return f;
  };
  std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_X509(open(caFile, "r").get(), nullptr, nullptr, nullptr),
                                                 X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(
      PEM_read_PrivateKey(open(caKeyFile, "r").get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!ca || !caKey) fail("cannot read the CA");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) fail("cannot make a key");

  auto seconds = [](std::chrono::system_clock::time_point t) { return std::chrono::system_clock::to_time_t(t); };
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(seconds(notBefore) & 0x7fffffff));
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                             -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(ca.get()));
  if (!ASN1_TIME_set(X509_getm_notBefore(x), seconds(notBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), seconds(notAfter))) {
    fail("cannot set the dates");
  }
  X509_set_pubkey(x, key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.get(), x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, names.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(x, ext, -1)) fail("cannot add an extension");
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(x, caKey.get(), EVP_sha256())) fail("cannot sign");
  if (!PEM_write_X509(open(certFile, "w").get(), x) ||
      !PEM_write_PrivateKey(open(keyFile, "w").get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    fail("cannot write " + certFile);
  }
}

}  // namespace kdr::http::testing
