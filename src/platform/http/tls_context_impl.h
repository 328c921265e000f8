#pragma once
// TlsContext's state: the TLS library's server context, for the server's
// TLS streams. Included only by the server's own files.
#include <boost/asio/ssl/context.hpp>

#include "platform/http/tls_context.h"

namespace zandrel::http {

struct TlsContext::Impl {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

}  // namespace zandrel::http
