#include "platform/http/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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

// Makes `ctx` require a client certificate issued by a CA of the PEM bundle
// `ca_file`. Returns the problem, empty when done.
std::string RequireClientCertificates(SSL_CTX* ctx, const std::string& ca_file) {
  if (FILE* f = std::fopen(ca_file.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return "open " + ca_file + ": " + std::strerror(errno);
  }
  ERR_clear_error();
  // The names the server sends in its certificate request, so a client with
  // several certificates can pick the right one; null when the file holds
  // no certificate.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file.c_str());
  if (names == nullptr) {
    const unsigned long code = ERR_peek_last_error();
    return "client CA bundle " + ca_file + ": " +
           (code != 0 ? OpenSslError(code) : std::string("no certificate in it"));
  }
  SSL_CTX_set_client_CA_list(ctx, names);  // the context owns them from here
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    return "client CA bundle " + ca_file + ": " + OpenSslError(ERR_get_error());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // A resumed TLS 1.2 session is checked against the context it was made
  // under; without an id context the library refuses every resumption.
  static constexpr unsigned char kSessionContext[] = "zandrel";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  return "";
}

// Frees a memory BIO.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

std::string PeerSubject(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return "";
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
    return "";
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

TlsContext::TlsContext() : impl_(std::make_unique<Impl>()) {}
TlsContext::~TlsContext() = default;

Result<std::shared_ptr<const TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                           const std::string& key_file,
                                                           const std::string& client_ca_file) {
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
  if (!client_ca_file.empty()) {
    if (std::string problem = RequireClientCertificates(ctx, client_ca_file); !problem.empty()) {
      return Failure{std::move(problem)};
    }
    tls->requires_client_ = true;
  }
  ERR_clear_error();
  return std::shared_ptr<const TlsContext>(std::move(tls));
}

}  // namespace zandrel::http
