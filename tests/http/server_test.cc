// The HTTP front over a real loopback connection: router replies, headers,
// body framing and the server's own limits.
#include <gtest/gtest.h>

#include "main/listen.h"
#include "main/routes.h"
#include "platform/http/server.h"
#include "services/replies.h"
#include "support/http_client.h"

namespace zandrel {
namespace {

using test::Client;
using test::Reply;

constexpr const char* kNotFound =
    R"({"error":{"errorCode":"1","errorInfo":"The requested URI does not exist"}})";
constexpr const char* kNotAllowed =
    R"({"error":{"errorCode":"1","errorInfo":"Method not allowed"}})";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_ = {
        {"POST",
         "/echo",
         [](http::ResponseWriter& w, http::Request& r) {
           w.Write(r.method + " " + r.target + " " + std::to_string(r.content_length) + " " +
                   r.body);
         },
         {},
         http::Lane::kWorker,
         1 << 20},
        {"GET", "/users/{id}",
         [](http::ResponseWriter& w, http::Request& r) { w.Write(r.Var("id")); }},
        {"GET", "/silent", [](http::ResponseWriter&, http::Request&) {}},
        {"GET", "/json",
         [](http::ResponseWriter& w, http::Request&) {
           w.Header().Set("Content-Type", "application/json;charset=UTF-8");
           w.Write("{}");
         }},
    };
    router_ = app::NewRouter(routes_);
    http::ServerOptions options;
    options.header_limit = 4096;
    options.error_reply = [](http::ResponseWriter& w, int status, std::string_view info) {
      services::ResponseWithJson(w, status, services::MakeError(std::string(info)));
    };
    server_ = std::make_unique<http::Server>(router_, options);
    ASSERT_EQ(server_->Listen("127.0.0.1:"), "");
    server_->Start();
  }

  Reply Exchange(const std::string& request) {
    Reply r = test::Exchange(server_->Port(), request);
    EXPECT_FALSE(r.status_line.empty()) << request;
    return r;
  }

  std::vector<app::Router> routes_;
  http::Mux router_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(ServerTest, RouterRepliesCarryExactBodiesAndHeaders) {
  struct Case {
    std::string name, request, status_line, body;
  };
  const Case cases[] = {
      {"unknown path", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found",
       kNotFound},
      {"wrong method", "DELETE /echo HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", kNotAllowed},
      {"HEAD on a GET route", "HEAD /json HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", ""},
      {"trailing slash", "GET /users/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found",
       kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Exchange(c.request);
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("content-type"), "application/json;charset=UTF-8");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.Header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.Header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.Header("access-control-expose-headers"), "Access-Control-Allow-Headers, Token");
    EXPECT_EQ(r.Header("access-control-allow-credentials"), "true");
    EXPECT_FALSE(r.Header("date").empty());
  }
  // HEAD announces the body it leaves out.
  EXPECT_EQ(Exchange("HEAD /json HTTP/1.1\r\nHost: x\r\n\r\n").Header("content-length"),
            std::to_string(std::string(kNotAllowed).size()));
}

TEST_F(ServerTest, HandlerReplies) {
  struct Case {
    std::string name, request, body, content_type;
  };
  const Case cases[] = {
      {"default content type for text", "GET /users/abc HTTP/1.1\r\nHost: x\r\n\r\n", "abc",
       "text/plain; charset=utf-8"},
      {"handler's own content type", "GET /json HTTP/1.1\r\nHost: x\r\n\r\n", "{}",
       "application/json;charset=UTF-8"},
      {"nothing written: 200, empty, no type", "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n", "", ""},
      {"body with length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "POST /echo 5 hello", "text/plain; charset=utf-8"},
      {"chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "POST /echo -1 hello", "text/plain; charset=utf-8"},
      {"query kept in target", "POST /echo?a=%20b HTTP/1.1\r\nHost: x\r\n\r\n",
       "POST /echo?a=%20b 0 ", "text/plain; charset=utf-8"},
      {"encoded path matched decoded", "GET /users/a%41 HTTP/1.1\r\nHost: x\r\n\r\n", "aA",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Exchange(c.request);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("content-type"), c.content_type);
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
  }
}

TEST_F(ServerTest, RedirectsUncleanPath) {
  Reply r = Exchange("GET //users/abc?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r.Header("location"), "/users/abc?x=1");
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /users/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /users/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply a, b;
  ASSERT_TRUE(c.Read(a));
  ASSERT_TRUE(c.Read(b));
  EXPECT_EQ(a.body, "1");
  EXPECT_EQ(b.body, "2");
  c.Send("GET /users/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Reply d;
  ASSERT_TRUE(c.Read(d));
  EXPECT_EQ(d.body, "3");
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, ExpectContinue) {
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  Reply interim;
  ASSERT_TRUE(c.Read(interim));
  EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
  c.Send("body");
  Reply r;
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.body, "POST /echo 4 body");
}

TEST_F(ServerTest, OversizedRequestsGetJsonErrorAndClose) {
  struct Case {
    std::string name, request, status_line, info;
  };
  const Case cases[] = {
      {"header over the limit",
       "GET /users/1 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "Request header fields too large"},
      {"declared body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "Request body too large"},
      {"chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
           std::string(0x200000, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "Request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.request);
    Reply r;
    ASSERT_TRUE(client.Read(r));
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.body, R"({"error":{"errorCode":"1","errorInfo":")" + c.info + R"("}})");
    EXPECT_EQ(r.Header("content-type"), "application/json;charset=UTF-8");
    EXPECT_TRUE(client.Closed());
  }
}

TEST(ListenAddress, Forms) {
  EXPECT_EQ(app::ListenAddress("10.1.1.5", "::1", "8090"), "10.1.1.5:8090");
  EXPECT_EQ(app::ListenAddress("", "::1", "8090"), "[::1]:8090");
  EXPECT_EQ(app::ListenAddress("", "", "8090"), "[]:8090");
  EXPECT_EQ(app::ListenAddress("10.1.1.5", "", ""), "10.1.1.5:");
}

TEST(Listen, Failures) {
  struct Case {
    std::string name, address, want_prefix;
  };
  const Case cases[] = {
      {"address of another machine", "192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: "},
      {"no port", "127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"bad port", "127.0.0.1:http-alt-x", "listen tcp 127.0.0.1:http-alt-x: unknown port"},
      {"IPv6 host not bracketed", "::1:8090",
       "listen tcp ::1:8090: address ::1:8090: too many colons in address"},
      {"unbracketed host with a colon, no port", "::1",
       "listen tcp ::1: address ::1: too many colons in address"},
      {"bracket not closed", "[::1:8090",
       "listen tcp [::1:8090: address [::1:8090: missing ']' in address"},
      {"brackets without port", "[::1]",
       "listen tcp [::1]: address [::1]: missing port in address"},
      {"colon after bracketed host and port", "[::1]:80:90",
       "listen tcp [::1]:80:90: address [::1]:80:90: too many colons in address"},
      {"text after the bracket", "[::1]x:80",
       "listen tcp [::1]x:80: address [::1]x:80: missing port in address"},
      {"bracket inside the host", "a[b:80",
       "listen tcp a[b:80: address a[b:80: unexpected '[' in address"},
      {"closing bracket without opening", "a]b:80",
       "listen tcp a]b:80: address a]b:80: unexpected ']' in address"},
      {"second opening bracket", "[[::1]:80",
       "listen tcp [[::1]:80: address [[::1]:80: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Server s([](http::ResponseWriter&, http::Request&) {});
    std::string err = s.Listen(c.address);
    EXPECT_EQ(err.rfind(c.want_prefix, 0), 0u) << err;
  }
  for (const std::string ok : {"[::1]:0", "127.0.0.1:0", "[127.0.0.1]:0", "127.0.0.1:"}) {
    SCOPED_TRACE(ok);
    http::Server s([](http::ResponseWriter&, http::Request&) {});
    EXPECT_EQ(s.Listen(ok), "");
  }
  http::Server first([](http::ResponseWriter&, http::Request&) {});
  ASSERT_EQ(first.Listen("127.0.0.1:"), "");
  http::Server second([](http::ResponseWriter&, http::Request&) {});
  EXPECT_NE(second.Listen("127.0.0.1:" + std::to_string(first.Port())).find("already in use"),
            std::string::npos);
}

}  // namespace
}  // namespace zandrel
