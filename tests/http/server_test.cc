// The HTTP front over a real loopback connection: router replies, headers,
// body framing and the server's own limits. The mux's 404 and 405 replies and
// the error reply are stand-ins (stub_app.h); the agent's own are checked in
// tests/unit/routes_test.cc.
//
// One file past the usual size: its case tables share one server fixture
// and the raw-socket client; split, each part would repeat both.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "http/stub_app.h"
#include "platform/http/server.h"
#include "platform/http/wire.h"
#include "support/cross_origin.h"
#include "support/http_client.h"

namespace zandrel {
namespace {

using test::Client;
using test::Reply;

// Compared with the reply body byte for byte, so field order and spacing must match what the mux
// writes, not just the parsed JSON.
constexpr const char* kNotFound =
    R"({"error":{"errorCode":"1","errorInfo":"The requested URI does not exist"}})";
// Does double duty: the body of a 405 to an ordinary method, and the source of the length a 405 to
// HEAD must announce without sending it.
constexpr const char* kNotAllowed =
    R"({"error":{"errorCode":"1","errorInfo":"Method not allowed"}})";

// Gives each test its own running server on a loopback port. Requests are answered on the server's
// threads while the test body acts as the client, so what the two sides share, the list of
// completions, is reached through mutex_ alone.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes cover what the tests need to tell apart: an echo of the parsed request, a path
    // variable, a handler that writes nothing and handlers that set headers. /echo spells out its
    // trailing fields, ending in 1 << 20 = 1,048,576; the oversized cases use bodies of 2,000,000
    // and 2,097,152 bytes to land above it.
    routes_ = {
        {"POST",
         "/echo",
         [](http::ResponseWriter& w, http::Request& r) {
           // Puts the parsed request into the reply so a test can check it in one string. The
           // length is what the request declared, not the size of the body: a chunked "hello"
           // gives "POST /echo -1 hello", and a request without a body gives a 0 followed by a
           // trailing space.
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
           // Differs from the text/plain type a reply gets when its handler names none, so a test
           // can see that the handler's choice is kept.
           w.Header().Set("Content-Type", "application/json;charset=UTF-8");
           w.Write("{}");
         }},
        // Sets Connection itself: the reply takes the library's serializer.
        {"GET", "/closing",
         [](http::ResponseWriter& w, http::Request&) {
           w.Header().Set("Connection", "close");
           w.Write("bye");
         }},
    };
    router_ = test::StubMux(routes_);
    http::ServerOptions options;
    // Low enough that one 8192-byte field value exceeds it, and well above the other headers sent
    // by these tests.
    options.header_limit = 4096;
    // Supplies the JSON error body that the oversized and refused request tests compare against.
    options.error_reply = test::StubErrorReply;
    // Captures the fixture itself, so the fixture's mutex_ and completions_ must exist for as long
    // as the server may still report a reply.
    options.completed = [this](const http::Completion& c) {
      std::lock_guard lock(mutex_);
      // Filled by position: the order here must follow the fields of Seen. The string conversions
      // make copies that stay valid after the callback returns.
      completions_.push_back({c.route, std::string(c.method), c.status, std::string(c.client),
                              std::string(c.request_id), c.bytes});
    };
    server_ = std::make_unique<http::Server>(router_, options);
    // With nothing after the colon the server gets a free port, which the tests learn from Port();
    // no fixed number can then clash with another process. A failed assertion here makes the
    // framework skip the test body.
    ASSERT_TRUE(server_->Listen("127.0.0.1:").Ok());
    server_->Start();
  }

  // One request and its reply. Uses EXPECT because the fatal ASSERT macros need a function
  // returning void; after a failure the empty reply still goes back, and the caller's own
  // comparisons fail on it too.
  Reply Exchange(const std::string& request) {
    Reply r = test::Exchange(server_->Port(), request);
    EXPECT_FALSE(r.status_line.empty()) << request;
    return r;
  }

  // A Completion with its views copied.
  struct Seen {
    int route;
    std::string method;
    int status;
    std::string client, request_id;
    std::uint64_t bytes;
  };
  // Returns a copy taken under the lock, so the caller can examine it while the server goes on
  // appending.
  std::vector<Seen> Completions() {
    std::lock_guard lock(mutex_);
    return completions_;
  }

  std::mutex mutex_;
  std::vector<Seen> completions_;
  std::vector<test::Route> routes_;
  http::Mux router_;
  // Declared last and therefore destroyed first, while the mutex and the list that its callback
  // writes to are still there. Keep it below them.
  std::unique_ptr<http::Server> server_;
};

TEST_F(ServerTest, RouterRepliesCarryExactBodiesAndHeaders) {
  struct Case {
    std::string name, request, status_line, body;
  };
  // The HEAD case expects the 405 status with an empty body: a GET route does not answer HEAD
  // here. "/users/" shows that {id} does not match an empty segment.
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
    // Checked for the HEAD case as well, so the type is sent even where the body is left out.
    EXPECT_EQ(r.Header("content-type"), "application/json;charset=UTF-8");
    test::ExpectCrossOrigin(r);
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
  // The two path cases show matching on decoded bytes: "a%41" arrives in the handler as "aA", and
  // raw UTF-8 passes through unchanged. The target, by contrast, keeps its escapes, so "%20" comes
  // back as sent. The chunked case joins "hel" and "lo" into one body.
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
      {"raw UTF-8 in the path", "GET /users/caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", "caf\xc3\xa9",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Exchange(c.request);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("content-type"), c.content_type);
    // Counts bytes, not characters: the reply with an accented letter is 5 bytes long. A handler
    // that writes nothing must still announce a length of 0, so that a client on a kept connection
    // knows where the reply ends.
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
  }
}

// The doubled slash is answered with a redirect to the cleaned path, although "/users/abc" itself
// would match a route. The query has to survive into the new location.
TEST_F(ServerTest, RedirectsUncleanPath) {
  Reply r = Exchange("GET //users/abc?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r.Header("location"), "/users/abc?x=1");
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  // Both requests leave in one send, so the second may already be buffered while the first is
  // being answered. It must not be lost, and the replies must come in request order.
  c.Send("GET /users/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /users/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply a, b;
  ASSERT_TRUE(c.Read(a));
  ASSERT_TRUE(c.Read(b));
  EXPECT_EQ(a.body, "1");
  EXPECT_EQ(b.body, "2");
  // Sent on the same connection, which proves it stayed open after the first two replies. This
  // request asks for the close that is checked at the end.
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
  // The interim reply has to be read before the body is sent. Sending the body first would prove
  // nothing, since a server may leave out the 100 once body bytes have arrived.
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
  // The declared length is refused on the header alone: no body byte follows it, yet a reply is
  // expected. The chunked case declares nothing up front, so its size shows only in the chunk
  // line, where hexadecimal 200000 is 2,097,152 bytes.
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
    // The connection cannot be reused: what is left of the refused request could otherwise be read
    // as the start of the next one.
    EXPECT_TRUE(client.Closed());
  }
}

// Requests the server reads but does not take: the status fits the fault,
// the reply is the JSON error, it carries the client's own request id when
// the header was read to its end, and the connection is closed after it.
TEST_F(ServerTest, RequestsOutsideHttp11AreRefusedAndClosed) {
  struct Case {
    std::string name, request, status_line, info, request_id;
  };
  // An empty request_id means the header is not compared, not that it must be absent. In the case
  // of two Host fields the id stands between them, so it must be kept although the request is
  // refused. The length 9223372036854775808 is 2^63, one more than a signed 64-bit integer can
  // hold.
  const Case cases[] = {
      {"another version", "GET /users/1 HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Bad request", ""},
      {"a coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nX-Request-Id: coded\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Transfer coding not implemented", "coded"},
      {"two Host fields",
       "GET /users/1 HTTP/1.1\r\nHost: x\r\nX-Request-Id: twice\r\nHost: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Bad request", "twice"},
      {"a folded field line", "GET /users/1 HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Bad request", ""},
      {"a bare LF", "GET /users/1 HTTP/1.1\r\nHost: x\nX-A: a\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Bad request", ""},
      {"a malformed escape in the path", "GET /users/a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Bad request", ""},
      {"a malformed escape in the query", "GET /users/a?b=%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Bad request", ""},
      {"a brace in the path", "GET /users/x{y} HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Bad request", ""},
      {"a pipe in the query, with a body announced",
       "POST /echo?a|b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", "Bad request", ""},
      {"a length past a signed 64-bit count",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "Request body too large", ""},
      {"a body cut short by the client's close",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", "Bad request", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.request);
    // Closes the sending direction alone, so the server sees the end of input after 3 of 10 bytes
    // while the reply can still be read. The case is picked by its name: rename it in the table
    // and this comparison must change too, or the server is left waiting for the other 7 bytes.
    if (c.name == "a body cut short by the client's close") client.ShutdownSend();
    Reply r;
    ASSERT_TRUE(client.Read(r));
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.body, R"({"error":{"errorCode":"1","errorInfo":")" + c.info + R"("}})");
    if (!c.request_id.empty()) {
      EXPECT_EQ(r.Header("x-request-id"), c.request_id);
    }
    EXPECT_TRUE(client.Closed());
  }
}

// Sends `request` on a connection of its own and returns every byte that
// comes back until the server closes it.
std::string RawExchange(unsigned short port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each receive to 10 seconds. If the server fails to close, the loop below ends with what
  // has arrived so far instead of hanging the test run.
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string got;
  // A send that takes just part of the request counts as a failure and yields an empty result.
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where a SIGPIPE would
  // end the whole test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Stops at 0, the server's orderly close, and at a negative result, an error or the timeout;
    // the two are not told apart.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  }
  ::close(fd);
  return got;
}

// Every reply carries a request id: the client's own when well formed, else
// one the server makes; what the server reports of each reply (for metrics
// and the access log) matches what went out, byte for byte.
TEST_F(ServerTest, RepliesCarryRequestIdsAndReportTheirBytes) {
  // The longest id expected to be kept; the next case adds one character, making 65, and expects a
  // new id.
  const std::string longest(64, 'a');
  struct Case {
    std::string name, request;
    std::string kept_id;  // the id the reply must carry; empty: one the server made
    int status;
  };
  // The requests ask for the connection to be closed because RawExchange reads until then. The one
  // without a Host field does not ask: it is refused with 400, and the refusal itself ends the
  // connection.
  const Case cases[] = {
      {"client's id kept",
       "GET /users/1 HTTP/1.1\r\nHost: x\r\nX-Request-Id: a.B_9-z\r\n"
       "Connection: close\r\n\r\n",
       "a.B_9-z", 200},
      {"64 characters kept",
       "GET /users/1 HTTP/1.1\r\nHost: x\r\nX-Request-Id: " + longest +
           "\r\nConnection: close\r\n\r\n",
       longest, 200},
      {"65 characters replaced",
       "GET /users/1 HTTP/1.1\r\nHost: x\r\nX-Request-Id: " + longest +
           "b\r\nConnection: close\r\n\r\n",
       "", 200},
      {"blank replaced",
       "GET /users/1 HTTP/1.1\r\nHost: x\r\nX-Request-Id: a b\r\n"
       "Connection: close\r\n\r\n",
       "", 200},
      {"slash replaced",
       "GET /users/1 HTTP/1.1\r\nHost: x\r\nX-Request-Id: a/b\r\n"
       "Connection: close\r\n\r\n",
       "", 200},
      {"none sent", "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "", 404},
      {"refused before routing", "GET /users/1 HTTP/1.1\r\n\r\n", "", 400},
      {"library's serializer",
       "GET /closing HTTP/1.1\r\nHost: x\r\nX-Request-Id: own\r\n"
       "Connection: close\r\n\r\n",
       "own", 200},
  };
  // Collects the ids made by the server across all cases, so that a repeated one is caught even
  // between different connections.
  std::set<std::string> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list keeps growing over the cases, so each one checks for exactly one more entry than
    // before.
    const std::size_t before = Completions().size();
    const std::string raw = RawExchange(server_->Port(), c.request);
    ASSERT_FALSE(raw.empty());
    const auto seen = Completions();
    // There is no wait here: the server has to report a reply before the client sees the
    // connection close.
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& done = seen.back();
    EXPECT_EQ(done.status, c.status);
    // The raw text is the whole reply, so the reported count must include the status line and the
    // header fields as well as the body.
    EXPECT_EQ(done.bytes, raw.size()) << raw;
    EXPECT_EQ(done.client, "127.0.0.1");
    // The line breaks on both sides make this match a complete field line; an id that is merely
    // the beginning of a longer one would not pass.
    const std::string field = "\r\nX-Request-Id: " + done.request_id + "\r\n";
    EXPECT_NE(raw.find(field), std::string::npos) << raw;
    if (!c.kept_id.empty()) {
      EXPECT_EQ(done.request_id, c.kept_id);
    } else {
      EXPECT_TRUE(http::wire::WellFormedRequestId(done.request_id)) << done.request_id;
      EXPECT_TRUE(made.insert(done.request_id).second) << "made twice: " << done.request_id;
    }
  }
}

// The load a scrape reads: connections, requests in flight and requests
// waiting for a worker.
TEST(ServerLoadTest, CountsConnectionsRequestsAndTheWorkerQueue) {
  // These three are used by the handler through references, so they are declared before the server
  // and outlive it.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  http::ServerOptions options;
  options.workers = 1;
  http::Server server(
      [&](http::ResponseWriter& w, http::Request&) {
        std::unique_lock lock(mutex);
        // The condition matters for the two queued requests: their handlers may start after the
        // notification has gone out, and then pass because release is already true.
        cv.wait(lock, [&] { return release; });
        w.Write("done");
      },
      options);
  ASSERT_TRUE(server.Listen("127.0.0.1:").Ok());
  server.Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected());
    clients.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Connected but silent, it adds to the connections and not to the requests: 4 connections
  // against 3 in flight.
  Client idle(server.Port());
  ASSERT_TRUE(idle.Connected());
  // One request runs on the only worker, two wait for it.
  http::ServerLoad load;
  // Requests reach the server at their own pace, so this polls for up to 500 times 10 ms, about 5
  // seconds. The three numbers must agree in a single snapshot; if they never do, the checks below
  // report the last one read.
  for (int i = 0; i < 500; ++i) {
    load = server.Load();
    if (load.in_flight == 3 && load.worker_queue == 2 && load.connections == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(load.connections, 4u);
  EXPECT_EQ(load.in_flight, 3u);
  EXPECT_EQ(load.worker_queue, 2u);
  {
    // Changed under the lock, so the change cannot slip in between a handler's look at release and
    // its going to sleep, which would lose the wakeup.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  for (auto& c : clients) {
    Reply r;
    ASSERT_TRUE(c->Read(r));
    EXPECT_EQ(r.body, "done");
  }
  // A request counts until its reply is written, which the client may see
  // before the server has taken note of it.
  for (int i = 0; i < 500; ++i) {
    load = server.Load();
    if (load.in_flight == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(load.in_flight, 0u);
  EXPECT_EQ(load.worker_queue, 0u);
  server.Stop();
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
    auto listening = s.Listen(c.address);
    ASSERT_FALSE(listening.Ok());
    // rfind with position 0 can match at the very start and nowhere else, which makes this a test
    // for the prefix.
    EXPECT_EQ(listening.Err().Text().rfind(c.want_prefix, 0), 0u) << listening.Err().Text();
  }
  // The accepted forms beside the refused ones: brackets may also surround an IPv4 host, and the
  // port may be 0 or left empty, though the colon has to be there.
  for (const std::string ok : {"[::1]:0", "127.0.0.1:0", "[127.0.0.1]:0", "127.0.0.1:"}) {
    SCOPED_TRACE(ok);
    http::Server s([](http::ResponseWriter&, http::Request&) {});
    EXPECT_TRUE(s.Listen(ok).Ok());
  }
  // A port in use is refused, also between servers whose I/O threads share
  // their own port among themselves.
  for (const std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    http::ServerOptions options;
    options.threads = threads;
    http::Server first([](http::ResponseWriter&, http::Request&) {}, options);
    ASSERT_TRUE(first.Listen("127.0.0.1:").Ok());
    http::Server second([](http::ResponseWriter&, http::Request&) {}, options);
    // Uses the port the first server really got. That server has to stay in scope, since its hold
    // on the port is what makes this attempt fail.
    auto taken = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
    ASSERT_FALSE(taken.Ok());
    EXPECT_NE(taken.Err().Text().find("already in use"), std::string::npos) << taken.Err().Text();
  }
}

}  // namespace
}  // namespace zandrel
