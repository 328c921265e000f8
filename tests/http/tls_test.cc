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
#include <mutex>
#include <string>
#include <vector>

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
// With `client_cert` and `client_key` the client presents that certificate
// when asked for one.
Handshake TryHandshake(unsigned short port, const std::string& ciphers, bool tls12_only,
                       const std::string& request = "", const std::string& client_cert = "",
                       const std::string& client_key = "") {
  Handshake out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return out;
  if (!client_cert.empty() &&
      (SSL_CTX_use_certificate_chain_file(ctx.get(), client_cert.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx.get(), client_key.c_str(), SSL_FILETYPE_PEM) != 1)) {
    ADD_FAILURE() << "cannot load " << client_cert;
    return out;
  }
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

// An HTTPS server that requires client certificates of the test CA; each
// request is answered with the subject the handler saw.
class ClientCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    std::string error;
    ASSERT_TRUE(test::MakeTestPki(dir_.Path(), pki_, error)) << error;
    ASSERT_TRUE(test::MakeClientPki(dir_.Path(), clients_, error)) << error;
    auto loaded = http::TlsContext::Load(pki_.server_cert, pki_.server_key, pki_.ca_cert);
    ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
    EXPECT_TRUE((*loaded)->RequiresClientCertificate());
    http::ServerOptions options;
    options.tls = *loaded;
    options.completed = [this](const http::Completion& c) {
      std::lock_guard lock(mutex_);
      completed_.emplace_back(c.client_subject);
    };
    server_ = std::make_unique<http::Server>(
        [](http::ResponseWriter& w, http::Request& r) { w.Write(r.client_subject); }, options);
    ASSERT_TRUE(server_->Listen("127.0.0.1:").Ok());
    server_->Start();
  }
  unsigned short Port() const { return server_->Port(); }
  std::vector<std::string> Completed() {
    std::lock_guard lock(mutex_);
    return completed_;
  }

  test::TempDir dir_;
  test::TestPki pki_;
  test::ClientPki clients_;

 private:
  std::mutex mutex_;
  std::vector<std::string> completed_;  // the subject of each completion
  std::unique_ptr<http::Server> server_;
};

TEST_F(ClientCertificateTest, OnlyAValidCertificateOfTheCaGetsAReply) {
  struct Case {
    const char* name;
    std::string cert, key;
    bool accepted;
  };
  const Case cases[] = {
      {"signed by the CA", clients_.cert, clients_.key, true},
      {"no certificate", "", "", false},
      {"another CA of the same name", clients_.stranger_cert, clients_.stranger_key, false},
      {"expired", clients_.expired_cert, clients_.expired_key, false},
  };
  const std::string request = "GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const bool tls12 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls12 ? ", TLS 1.2" : ", TLS 1.3"));
      const std::size_t before = Completed().size();
      const Handshake h = TryHandshake(Port(), tls12 ? "ECDHE-RSA-AES128-GCM-SHA256" : "", tls12,
                                       request, c.cert, c.key);
      if (!c.accepted) {
        // TLS 1.2 fails the handshake; on TLS 1.3 the client finishes its
        // side first and the server's alert ends the connection unanswered.
        EXPECT_EQ(h.reply, "");
        if (tls12) EXPECT_FALSE(h.done);
        EXPECT_EQ(Completed().size(), before) << "no request reached the server";
        continue;
      }
      ASSERT_TRUE(h.done);
      EXPECT_EQ(h.version, tls12 ? "TLSv1.2" : "TLSv1.3");
      EXPECT_EQ(h.reply.substr(0, h.reply.find("\r\n")), "HTTP/1.1 200 OK");
      EXPECT_TRUE(h.reply.ends_with(std::string("\r\n\r\n") + test::kClientSubject)) << h.reply;
      const std::vector<std::string> completed = Completed();
      ASSERT_EQ(completed.size(), before + 1);
      EXPECT_EQ(completed.back(), test::kClientSubject);
    }
  }
}

// A client CA bundle that cannot be used fails the load, naming the file.
TEST_F(ClientCertificateTest, UnusableBundleFailsTheLoad) {
  const std::string empty = dir_.Write("empty.pem", "");
  struct Case {
    const char* name;
    std::string file, want;
  };
  const Case cases[] = {
      {"missing", dir_.Path() + "/missing.pem", "open " + dir_.Path() + "/missing.pem: "},
      {"empty", empty, "client CA bundle " + empty + ": "},
      {"a key, no certificate", pki_.server_key, "client CA bundle " + pki_.server_key + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = http::TlsContext::Load(pki_.server_cert, pki_.server_key, c.file);
    ASSERT_FALSE(loaded.Ok());
    EXPECT_EQ(loaded.Err().Text().rfind(c.want, 0), 0u) << loaded.Err().Text();
  }
  auto plain = http::TlsContext::Load(pki_.server_cert, pki_.server_key);
  ASSERT_TRUE(plain.Ok());
  EXPECT_FALSE((*plain)->RequiresClientCertificate());
}

}  // namespace
}  // namespace zandrel
