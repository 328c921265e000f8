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
  std::string reply;  // what came back for `request`, up to the server's close
};

// Connects to 127.0.0.1:`port` and tries a handshake offering only
// `ciphers` on TLS 1.2 (`tls12_only`), or the library's default offer of
// TLS 1.2 and 1.3. The server's certificate is not verified: only the
// negotiation is under test.
Handshake TryHandshake(unsigned short port, const std::string& ciphers, bool tls12_only,
                       const std::string& request = "") {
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
    if (!request.empty() &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) out.reply.append(buf, n);
    }
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  ssl.reset();
  ::close(fd);
  return out;
}

// An HTTPS server on loopback with a throw-away certificate; every request
// gets 200 "ok".
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    test::TestPki pki;
    std::string error;
    ASSERT_TRUE(test::MakeTestPki(dir_.Path(), pki, error)) << error;
    http::ServerOptions options;
    auto loaded = http::TlsContext::Load(pki.server_cert, pki.server_key);
    ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
    options.tls = *loaded;
    server_ = std::make_unique<http::Server>(
        [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); }, options);
    ASSERT_TRUE(server_->Listen("127.0.0.1:").Ok());
    server_->Start();
  }
  unsigned short Port() const { return server_->Port(); }

 private:
  test::TempDir dir_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(TlsTest, Tls12OffersOnlyForwardSecretAeadSuites) {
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
    const Handshake h = TryHandshake(Port(), c.ciphers, true);
    EXPECT_EQ(h.done, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(h.version, "TLSv1.2");
      EXPECT_EQ(h.cipher.rfind("ECDHE-RSA-", 0), 0u) << h.cipher;
    }
  }
  // TLS 1.3 is unchanged.
  const Handshake modern = TryHandshake(Port(), "", false);
  EXPECT_TRUE(modern.done);
  EXPECT_EQ(modern.version, "TLSv1.3");
}

// Chunk metadata is bounded over TLS as well: a trailer field value the
// parsing library cannot hold gets 431, and the listener goes on serving.
TEST_F(TlsTest, OversizedTrailerIsRefusedAndServingGoesOn) {
  const Handshake trailer =
      TryHandshake(Port(), "", false,
                   "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                       std::string(65534, 'a') + "\r\n\r\n");
  EXPECT_EQ(trailer.reply.substr(0, trailer.reply.find("\r\n")),
            "HTTP/1.1 431 Request Header Fields Too Large");
  const Handshake next =
      TryHandshake(Port(), "", false, "GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(next.reply.substr(0, next.reply.find("\r\n")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace zandrel
