#pragma once
// TlsContext's state: the TLS library's server context, for the server's
// TLS streams. Included only by the server's own files.
#include <boost/asio/ssl/context.hpp>

#include <string>

#include "platform/http/tls_context.h"

namespace zandrel::http {

struct TlsContext::Impl {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

// The subject of the certificate the peer of `ssl` presented, one line in its
// RFC 2253 form ("CN=platform,O=Example"): bytes outside printable ASCII and
// the RFC's special characters escaped, so the text holds printable ASCII
// only. Empty when the peer presented none.
std::string PeerSubject(SSL* ssl);

}  // namespace zandrel::http
