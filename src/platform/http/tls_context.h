#pragma once
// The HTTPS listener's certificate, key and protocol offer (see server.h for
// what a TLS connection goes through).
#include <memory>
#include <string>

#include "platform/result.h"

namespace zandrel::http {

// A server certificate chain and its private key, loaded once and shared by
// every connection of the servers given it. Immutable after Load.
class TlsContext {
 public:
  // Reads the PEM certificate chain (the server's certificate first) and the
  // PEM private key. Fails (one line naming the file) when a file cannot be
  // read or parsed, or the key does not belong to the certificate.
  static Result<std::shared_ptr<const TlsContext>> Load(const std::string& cert_file,
                                                        const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  struct Impl;  // the TLS library's context (tls_context_impl.h), opaque outside the server
  Impl& Get() const { return *impl_; }

 private:
  TlsContext();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zandrel::http
