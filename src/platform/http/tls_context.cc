#include "platform/http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/http/tls_context_impl.h"

namespace zandrel::http {
namespace {

// TLS 1.2 suites offered: ECDHE key exchange (forward secrecy) with AEAD
// ciphers only. TLS 1.3 suites are the library's own (all of them AEAD).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string OpenSslError(unsigned long code) {
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

TlsContext::TlsContext() : impl_(std::make_unique<Impl>()) {}
TlsContext::~TlsContext() = default;

Result<std::shared_ptr<const TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                           const std::string& key_file) {
  std::shared_ptr<TlsContext> tls(new TlsContext());
  SSL_CTX* ctx = tls->impl_->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return Failure{"TLS 1.2 cipher list: " + OpenSslError(ERR_get_error())};
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Reading each file first tells an unreadable file from one that does not
  // parse.
  for (const std::string* file : {&cert_file, &key_file}) {
    if (FILE* f = std::fopen(file->c_str(), "rb")) {
      std::fclose(f);
    } else {
      return Failure{"open " + *file + ": " + std::strerror(errno)};
    }
  }
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return Failure{"certificate " + cert_file + ": " + OpenSslError(ERR_get_error())};
  }
  ERR_clear_error();
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    const unsigned long code = ERR_peek_last_error();
    return Failure{ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH
                       ? "key " + key_file + " does not belong to the certificate " + cert_file
                       : "key " + key_file + ": " + OpenSslError(code)};
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Failure{"key " + key_file + " does not belong to the certificate " + cert_file};
  }
  ERR_clear_error();
  return std::shared_ptr<const TlsContext>(std::move(tls));
}

}  // namespace zandrel::http
