#pragma once
// The HTTPS listener's certificate, key and protocol offer (see server.h for
// what a TLS connection goes through).
#include <memory>
#include <string>

#include "platform/result.h"

namespace zandrel::http {

// A server certificate chain and its private key, and the CAs client
// certificates must come from when it requires them; loaded once and shared
// by every connection of the servers given it. Immutable after Load: new
// settings load a new context, and the connections holding the old one keep
// it.
class TlsContext {
 public:
  // Reads the PEM certificate chain (the server's certificate first) and the
  // PEM private key. With `client_ca_file` (a PEM bundle of CA certificates),
  // every handshake must present a client certificate that chains to one of
  // them and is valid now; a handshake without one, or with another, fails.
  // Fails (one line naming the file) when a file cannot be read or parsed,
  // the key does not belong to the certificate, or the bundle holds no
  // certificate.
  static Result<std::shared_ptr<const TlsContext>> Load(const std::string& cert_file,
                                                        const std::string& key_file,
                                                        const std::string& client_ca_file = "");

  // True when handshakes must present a client certificate.
  bool RequiresClientCertificate() const { return requires_client_; }
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  struct Impl;  // the TLS library's context (tls_context_impl.h), opaque outside the server
  Impl& Get() const { return *impl_; }

 private:
  TlsContext();
  std::unique_ptr<Impl> impl_;
  bool requires_client_ = false;
};

}  // namespace zandrel::http
