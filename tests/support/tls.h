#pragma once
// TLS for tests: a throw-away CA with a server certificate made by the
// `openssl` tool, and an HTTPS client (libcurl) that trusts a given CA.
#include <string>
#include <vector>

namespace zandrel::test {

// The files MakeTestPki writes into a directory.
struct TestPki {
  std::string ca_cert;      // the CA's certificate (trust anchor)
  std::string server_cert;  // the server's certificate for 127.0.0.1 and localhost, then the CA's
  std::string server_key;   // its key, mode 0600
  std::string other_key;    // a key of another certificate, mode 0600
};

// Makes a CA, a server certificate it signed and an unrelated key in `dir`.
// False and `error` (the tool's output) when the tool failed.
bool MakeTestPki(const std::string& dir, TestPki& pki, std::string& error);

// Client certificates for a listener that requires them, written by
// MakeClientPki into the directory of a TestPki.
struct ClientPki {
  std::string cert, key;                    // signed by the TestPki's CA; subject kClientSubject
  std::string stranger_cert, stranger_key;  // signed by a CA of its own
  std::string expired_cert, expired_key;    // signed by the TestPki's CA, valid on 2020-01-01 only
  std::string stranger_ca;                  // that other CA's certificate
};

// The subject of ClientPki::cert in its one-line RFC 2253 form.
inline constexpr const char* kClientSubject = R"(CN=platform \"4a\",O=Example\, Inc.)";

// Makes the client certificates in `dir`, where MakeTestPki made its CA.
// False and `error` (the tool's output) when the tool failed.
bool MakeClientPki(const std::string& dir, ClientPki& pki, std::string& error);

struct HttpsReply {
  long status = 0;  // 0 when no reply came
  std::string body;
  std::string error;  // the client's error text when the exchange failed
};

// One request to `url` (https), verifying the server against `ca_file` only;
// an empty `ca_file` leaves the system's CAs. `headers` are added as given
// ("Name: value" each). With `client_cert` and `client_key` (PEM files) the
// client presents that certificate. Bounded to 30 s.
HttpsReply HttpsRequest(const std::string& method, const std::string& url,
                        const std::string& ca_file, const std::string& body = "",
                        const std::vector<std::string>& headers = {},
                        const std::string& client_cert = "", const std::string& client_key = "");

}  // namespace zandrel::test
