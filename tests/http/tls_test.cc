// The HTTPS listener's protocol offer, seen from an OpenSSL client: on TLS
// 1.2 only ECDHE key exchange with AEAD ciphers, TLS 1.3 as the library
// offers it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/http/server.h"
#include "support/agent.h"
#include "support/tls.h"

namespace zandrel {
namespace {

// What one handshake came to.
struct Handshake {
  bool done = false;
  std::string version;  // "TLSv1.2", "TLSv1.3"
  std::string cipher;
};

// Connects to 127.0.0.1:`port` and tries a handshake offering only
// `ciphers` on TLS 1.2 (`tls12_only`), or the library's default offer of
// TLS 1.2 and 1.3. The server's certificate is not verified: only the
// negotiation is under test.
Handshake TryHandshake(unsigned short port, const std::string& ciphers, bool tls12_only) {
  Handshake out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return out;
  if (tls12_only) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // Level 0 so that the client itself still offers the weak suites under test.
    SSL_CTX_set_security_level(ctx.get(), 0);
    if (SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1) return out;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  SSL_set_fd(ssl.get(), fd);
  out.done = SSL_connect(ssl.get()) == 1;
  if (out.done) {
    out.version = SSL_get_version(ssl.get());
    out.cipher = SSL_get_cipher_name(ssl.get());
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  ssl.reset();
  ::close(fd);
  return out;
}

TEST(Tls, Tls12OffersOnlyForwardSecretAeadSuites) {
  test::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  test::TestPki pki;
  std::string error;
  ASSERT_TRUE(test::MakeTestPki(dir.Path(), pki, error)) << error;
  auto tls = http::TlsContext::Load(pki.server_cert, pki.server_key, error);
  ASSERT_TRUE(tls) << error;
  http::ServerOptions options;
  options.tls = tls;
  http::Server server([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); }, options);
  ASSERT_EQ(server.Listen("127.0.0.1:"), "");
  server.Start();

  struct Case {
    std::string ciphers;
    bool accepted;
  };
  const Case cases[] = {
      {"AES128-SHA", false},                  // RSA key exchange, CBC
      {"AES256-GCM-SHA384", false},           // RSA key exchange
      {"ECDHE-RSA-AES128-SHA", false},        // CBC
      {"ECDHE-RSA-AES256-SHA384", false},     // CBC
      {"DHE-RSA-AES128-GCM-SHA256", false},   // finite-field DH
      {"ECDHE-RSA-AES128-GCM-SHA256", true},  //
      {"ECDHE-RSA-AES256-GCM-SHA384", true},  //
      {"ECDHE-RSA-CHACHA20-POLY1305", true},  //
      {"AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    const Handshake h = TryHandshake(server.Port(), c.ciphers, true);
    EXPECT_EQ(h.done, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(h.version, "TLSv1.2");
      EXPECT_EQ(h.cipher.rfind("ECDHE-RSA-", 0), 0u) << h.cipher;
    }
  }
  // TLS 1.3 is unchanged.
  const Handshake modern = TryHandshake(server.Port(), "", false);
  EXPECT_TRUE(modern.done);
  EXPECT_EQ(modern.version, "TLSv1.3");
}

}  // namespace
}  // namespace zandrel
