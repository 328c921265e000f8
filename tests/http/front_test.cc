// The server's isolation and limits over real loopback connections: replies
// that need no worker while every worker is held, lanes, header-first
// admission, body limits, time limits, the connection cap and handlers that
// throw. Limits are set small in the test's options; the tests assert what
// happened (answered, refused, closed), never how long it took. The routes,
// the token check and the error replies are stand-ins (stub_app.h).
//
// One file past the usual size: every case runs on the fixture's server,
// its held workers and its report capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/server_testing.h"
#include "http/stub_app.h"
#include "http/stub_server.h"
#include "platform/http/server.h"
#include "support/cross_origin.h"
#include "support/http_client.h"

namespace zandrel {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::ClosedPrompt;
using test::Gate;
using test::kPrompt;
using test::ReadPrompt;
using test::Reply;

// The server with a small route table of its own: held handlers, lanes,
// body limits, a token check and handlers that throw.
class Front : public test::StubServer {
 public:
  explicit Front(http::ServerOptions options = Small()) {
    using http::Lane;
    auto wait = [this](http::ResponseWriter& w, http::Request&) {
      gate.Wait();
      w.Write("released");
    };
    auto echo = [](http::ResponseWriter& w, http::Request& r) { w.Write(r.body); };
    // A token check, behind a step that records what admission saw.
    auto token_check = [this](http::Handler next) -> http::Handler {
      return [this, checked = test::StubTokenCheck(token)(std::move(next))](http::ResponseWriter& w,
                                                                            http::Request& r) {
        {
          std::lock_guard lock(mutex_);
          seen_at_admission_.push_back(r.body);
        }
        checked(w, r);
      };
    };
    Listen(
        {
            {"GET", "/block", wait},
            {"POST",
             "/inline",
             [](http::ResponseWriter& w, http::Request& r) { w.Write("inline " + r.body); },
             {},
             Lane::kInline,
             1024},
            {"POST", "/guarded",
             [this](http::ResponseWriter& w, http::Request& r) {
               ++guarded_ran;
               w.Write(r.body);
             },
             token_check},
            {"GET",
             "/out",
             wait,
             {},
             Lane::kOutbound,
             1024,
             [this](http::ResponseWriter& w, http::Request&) {
               ++busy_ran;
               w.Write("busy");
             }},
            {"POST", "/small", echo, {}, Lane::kWorker, 16},
            {"POST", "/big", echo, {}, Lane::kWorker, 1 << 20},
            {"GET", "/throw",
             [](http::ResponseWriter& w, http::Request&) {
               w.Write("partial");
               throw std::runtime_error("broken\nstate");
             }},
            {"GET",
             "/throw-inline",
             [](http::ResponseWriter&, http::Request&) { throw 42; },
             {},
             Lane::kInline},
            {"GET", "/throw-gate", [](http::ResponseWriter& w, http::Request&) { w.Write("ran"); },
             [](http::Handler) -> http::Handler {
               return [](http::ResponseWriter&, http::Request&) { throw std::logic_error("gate"); };
             }},
        },
        options);
    if (listen_error.empty()) Server().Start();
  }
  ~Front() { Close(); }

  // Two workers with one queue place, one outbound slot, short time limits.
  static http::ServerOptions Small() {
    http::ServerOptions o;
    o.workers = 2;
    o.worker_queue = 1;
    o.outbound = 1;
    o.header_timeout = 300ms;
    o.body_timeout = 300ms;
    o.idle_timeout = 300ms;
    o.linger = 200ms;
    return o;
  }

  std::vector<std::string> SeenAtAdmission() {
    std::lock_guard lock(mutex_);
    return seen_at_admission_;
  }

  const std::string token = "6f1c2a9e-live-token";
  std::atomic<int> guarded_ran{0};
  std::atomic<int> busy_ran{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_at_admission_;
};

// Sends `request` on a connection of its own on another thread and keeps the
// reply; for requests whose handler is held.
class Pending {
 public:
  Pending(unsigned short port, std::string request)
      : thread_([this, port, request] { reply_ = test::Exchange(port, request); }) {}
  ~Pending() {
    if (thread_.joinable()) thread_.join();
  }
  const Reply& Get() {
    if (thread_.joinable()) thread_.join();
    return reply_;
  }

 private:
  Reply reply_;
  std::thread thread_;
};

std::string Req(std::string_view method, std::string_view target, std::string_view body = {},
                std::string_view extra = {}) {
  return test::MakeRequest(method, target, body, extra);
}

TEST(Lanes, RepliesWithoutWorkersWhileEveryWorkerIsHeld) {
  Front f;
  ASSERT_EQ(f.listen_error, "");
  Pending a(f.Port(), Req("GET", "/block")), b(f.Port(), Req("GET", "/block"));
  ASSERT_TRUE(f.gate.AwaitWaiting(2));
  Client queued(f.Port());  // takes the one queue place
  queued.Send(Req("GET", "/block"));
  EXPECT_FALSE(queued.Readable(200ms));

  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"unknown path", Req("GET", "/x"), 404, ""},
      {"wrong method", Req("PUT", "/block"), 405, ""},
      {"unclean path", Req("GET", "//block"), 301, ""},
      {"refused by the token check", Req("POST", "/guarded", "{}"), 401, ""},
      {"inline route", Req("POST", "/inline", "hi"), 200, "inline hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(f.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.request);
    Reply r = ReadPrompt(client);
    EXPECT_EQ(r.Status(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(f.guarded_ran, 0);

  // Workers busy and the queue full: 503 at once, in the JSON error form.
  Client over(f.Port());
  over.Send(Req("GET", "/block"));
  Reply r = ReadPrompt(over);
  EXPECT_EQ(r.Status(), 503);
  EXPECT_EQ(r.body, R"({"error":{"errorCode":"1","errorInfo":"Server busy"}})");

  f.gate.Open();
  EXPECT_EQ(a.Get().body, "released");
  EXPECT_EQ(b.Get().body, "released");
  EXPECT_EQ(ReadPrompt(queued).body, "released");
}

TEST(Lanes, OutboundLaneFullRunsTheBusyHandlerInsteadOfQueueing) {
  Front f;
  ASSERT_EQ(f.listen_error, "");
  Pending first(f.Port(), Req("GET", "/out"));
  ASSERT_TRUE(f.gate.AwaitWaiting(1));
  Client c(f.Port());
  c.Send(Req("GET", "/out"));
  Reply r = ReadPrompt(c);
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.body, "busy");
  EXPECT_EQ(f.busy_ran, 1);
  f.gate.Open();
  EXPECT_EQ(first.Get().body, "released");
  // The slot is free again: the route's own handler runs.
  Client again(f.Port());
  again.Send(Req("GET", "/out"));
  EXPECT_EQ(ReadPrompt(again).body, "released");
  EXPECT_EQ(f.busy_ran, 1);
}

TEST(Admission, RefusedAndOversizedRequestsAreAnsweredWithoutTheirBody) {
  Front f;
  ASSERT_EQ(f.listen_error, "");
  struct Case {
    std::string name, header;
    int status;
  };
  // Each header announces a body that is never sent: the reply must not wait
  // for it, and the connection is closed after the reply.
  const Case cases[] = {
      {"token refused", "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n",
       401},
      {"token refused, chunked",
       "POST /guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401},
      {"declared length over the route's limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413},
      {"over the limit with 100-continue",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n",
       413},
      {"unknown path with a body",
       "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(f.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.header);
    Reply r = ReadPrompt(client);
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.Header("content-type"), "application/json;charset=UTF-8");
    EXPECT_TRUE(ClosedPrompt(client));
  }
  EXPECT_EQ(f.guarded_ran, 0);
  for (const std::string& body : f.SeenAtAdmission()) EXPECT_EQ(body, "");

  // Admitted: the body is read, and the middleware still saw none of it.
  Client ok(f.Port());
  ok.Send(Req("POST", "/guarded", "payload", "AccessToken: " + f.token + "\r\n"));
  EXPECT_EQ(ReadPrompt(ok).body, "payload");
  EXPECT_EQ(f.guarded_ran, 1);
  EXPECT_EQ(f.SeenAtAdmission().back(), "");
}

TEST(Admission, ChunkedBodyStopsAtTheRoutesLimit) {
  const std::string kTooLarge =
      R"({"error":{"errorCode":"1","errorInfo":"Request body too large"}})";
  Front f;
  ASSERT_EQ(f.listen_error, "");
  struct Case {
    std::string name, chunks;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"at the limit", "10\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n", 200,
       std::string(16, 'a')},
      {"over it in one chunk", "11\r\n" + std::string(17, 'a') + "\r\n0\r\n\r\n", 413, kTooLarge},
      {"over it across chunks",
       "8\r\n" + std::string(8, 'a') + "\r\n9\r\n" + std::string(9, 'b') + "\r\n0\r\n\r\n", 413,
       kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(f.Port());
    client.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks);
    Reply r = ReadPrompt(client);
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Admission, BodyMemoryCapIsSharedAndReleased) {
  http::ServerOptions o = Front::Small();
  o.body_memory = 100;
  o.body_timeout = 30s;  // the half-sent body below must stay
  Front f(o);
  ASSERT_EQ(f.listen_error, "");
  // 60 bytes announced and held while their body is still arriving.
  Client holder(f.Port());
  holder.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n" + std::string(10, 'h'));
  EXPECT_FALSE(holder.Readable(200ms));

  Client second(f.Port());
  second.Send(Req("POST", "/big", std::string(60, 's')));
  Reply r = ReadPrompt(second);
  EXPECT_EQ(r.Status(), 503);
  EXPECT_EQ(r.body, R"({"error":{"errorCode":"1","errorInfo":"Server busy"}})");
  // A body that fits beside the held one is served.
  Client small(f.Port());
  small.Send(Req("POST", "/big", std::string(40, 'k')));
  EXPECT_EQ(ReadPrompt(small).Status(), 200);

  holder.Send(std::string(50, 'h'));
  EXPECT_EQ(ReadPrompt(holder).body.size(), 60u);
  // Released with the reply: the same 60 bytes fit now.
  Client third(f.Port());
  third.Send(Req("POST", "/big", std::string(60, 't')));
  EXPECT_EQ(ReadPrompt(third).Status(), 200);
}

// The header of a chunked POST to /big, whose body limit is 1 MiB.
const std::string kChunkedBig =
    "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// `body` as chunks of at most `size` bytes, and the last chunk.
std::string Chunks(const std::string& body, std::size_t size) {
  std::string out;
  char line[32];
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string piece = body.substr(at, size);
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    out += line + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A chunked body is charged for what it has sent, not for its route's whole
// limit: chunked bodies that stall after one byte leave the memory to the
// bodies that come whole.
TEST(Admission, StalledChunkedBodiesLeaveBodyMemoryToOthers) {
  constexpr int kStalled = 8;
  http::ServerOptions o = Front::Small();
  o.body_memory = 2 << 20;  // twice the route's limit
  o.body_timeout = 30s;     // the stalled bodies below must stay
  Front f(o);
  ASSERT_EQ(f.listen_error, "");
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<Client>(f.Port()));
    ASSERT_TRUE(stalled.back()->Connected());
    stalled.back()->Send(kChunkedBig + "1\r\n{\r\n");
  }
  for (auto& c : stalled) EXPECT_FALSE(c->Readable(100ms)) << "a stalled body was answered";

  struct Case {
    std::string name, request;
    std::size_t size;
  };
  const std::string whole(1 << 20, 'w');
  const Case cases[] = {
      {"a declared length of the route's whole limit", Req("POST", "/big", whole), whole.size()},
      {"a chunked body of the route's whole limit", kChunkedBig + Chunks(whole, 64 * 1024),
       whole.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(f.Port());
    client.Send(c.request);
    const Reply r = ReadPrompt(client);
    EXPECT_EQ(r.Status(), 200) << r.body;
    EXPECT_EQ(r.body.size(), c.size);
  }
  // The stalled bodies were held, not refused: each ends as it was begun.
  for (auto& c : stalled) {
    c->Send("0\r\n\r\n");
    const Reply r = ReadPrompt(*c);
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.body, "{");
  }
}

// A chunked body is refused with the over-budget reply once the bytes it has
// sent (chunk lines included) no longer fit beside the bodies held; one that
// fits is served, and what a refused or answered one held is given back.
TEST(Admission, ChunkedBodyPastTheFreeBodyMemoryIsRefused) {
  const std::string kBusy = R"({"error":{"errorCode":"1","errorInfo":"Server busy"}})";
  http::ServerOptions o = Front::Small();
  o.body_memory = 1000;
  o.body_timeout = 30s;  // the half-sent body below must stay
  Front f(o);
  ASSERT_EQ(f.listen_error, "");
  // 600 bytes announced and held while their body is still arriving.
  Client holder(f.Port());
  holder.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n" +
              std::string(10, 'h'));
  EXPECT_FALSE(holder.Readable(200ms));

  struct Case {
    std::string name, chunks;
    int status;
    std::string body;
  };
  const Case beside_holder[] = {
      {"fits in what is free", Chunks(std::string(300, 'a'), 300), 200, std::string(300, 'a')},
      {"grows past what is free", Chunks(std::string(500, 'b'), 100), 503, kBusy},
      {"past it in its first chunk", Chunks(std::string(401, 'c'), 401), 503, kBusy},
      {"fits again after a refusal, in small chunks", Chunks(std::string(300, 'd'), 30), 200,
       std::string(300, 'd')},
  };
  for (const Case& c : beside_holder) {
    SCOPED_TRACE(c.name);
    Client client(f.Port());
    client.Send(kChunkedBig + c.chunks);
    const Reply r = ReadPrompt(client);
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 503) EXPECT_TRUE(ClosedPrompt(client));
  }

  holder.Send(std::string(590, 'h'));
  EXPECT_EQ(ReadPrompt(holder).body.size(), 600u);
  // Released with the reply: a chunked body of nearly the whole budget fits.
  Client alone(f.Port());
  alone.Send(kChunkedBig + Chunks(std::string(900, 'e'), 100));
  const Reply r = ReadPrompt(alone);
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.body, std::string(900, 'e'));
}

TEST(TimeLimits, SlowOrIdleConnectionsAreClosed) {
  Front f;
  ASSERT_EQ(f.listen_error, "");
  struct Case {
    std::string name, first, then;  // `then` follows a complete reply to `first`
  };
  const Case cases[] = {
      {"half-sent header", "GET /x HTTP/1.1\r\nHo", ""},
      {"request line only", "GET /x HTTP/1.1\r\n", ""},
      {"header bytes trickling in", "G", "ET /x"},  // no reply comes for `first`
      {"body stalls", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(f.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.first);
    if (!c.then.empty()) {
      std::this_thread::sleep_for(150ms);
      client.Send(c.then);
    }
    EXPECT_TRUE(ClosedPrompt(client));
  }

  // Keep-alive: a reply, then nothing; the idle limit closes the connection.
  Client idle(f.Port());
  idle.Send(Req("GET", "/x"));
  EXPECT_EQ(ReadPrompt(idle).Status(), 404);
  EXPECT_TRUE(ClosedPrompt(idle));
}

TEST(Connections, AtTheCapTheOldestIdleConnectionMakesRoom) {
  http::ServerOptions o = Front::Small();
  o.threads = 1;  // room is made among the connections of the accepting thread
  o.max_connections = 2;
  o.idle_timeout = 60s;  // closes here come from the cap alone
  o.header_timeout = 60s;
  Front f(o);
  ASSERT_EQ(f.listen_error, "");

  Client oldest(f.Port()), newer(f.Port());
  oldest.Send(Req("GET", "/x"));
  EXPECT_EQ(ReadPrompt(oldest).Status(), 404);
  newer.Send(Req("GET", "/x"));
  EXPECT_EQ(ReadPrompt(newer).Status(), 404);

  Client third(f.Port());
  third.Send(Req("GET", "/x"));
  EXPECT_EQ(ReadPrompt(third).Status(), 404);
  EXPECT_TRUE(ClosedPrompt(oldest));
  EXPECT_FALSE(newer.Readable(200ms));  // still open and idle
  newer.Send(Req("GET", "/y"));
  EXPECT_EQ(ReadPrompt(newer).Status(), 404);
}

TEST(Connections, AtTheCapWithNoneIdleANewConnectionGets503) {
  http::ServerOptions o = Front::Small();
  o.max_connections = 2;
  Front f(o);
  ASSERT_EQ(f.listen_error, "");
  Pending a(f.Port(), Req("GET", "/block")), b(f.Port(), Req("GET", "/block"));
  ASSERT_TRUE(f.gate.AwaitWaiting(2));

  Client refused(f.Port());
  Reply r = ReadPrompt(refused);
  EXPECT_EQ(r.Status(), 503);
  EXPECT_EQ(r.body, R"({"error":{"errorCode":"1","errorInfo":"Too many connections"}})");
  EXPECT_TRUE(ClosedPrompt(refused));
  f.gate.Open();
  EXPECT_EQ(a.Get().body, "released");
  EXPECT_EQ(b.Get().body, "released");
}

TEST(Handlers, AnEscapingExceptionAnswers500AndServingGoesOn) {
  Front f;
  ASSERT_EQ(f.listen_error, "");
  struct Case {
    std::string name, target, report;
  };
  const Case cases[] = {
      {"worker lane, std::exception", "/throw", "handler failed: broken\\nstate"},
      {"inline lane, anything thrown", "/throw-inline", "handler failed: unknown exception"},
      {"middleware at admission", "/throw-gate", "handler failed: gate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(f.Port());
    client.Send(Req("GET", c.target));
    Reply r = ReadPrompt(client);
    EXPECT_EQ(r.Status(), 500);
    EXPECT_EQ(r.body, R"({"error":{"errorCode":"1","errorInfo":"Internal server error"}})");
    EXPECT_EQ(r.Header("content-type"), "application/json;charset=UTF-8");
    test::ExpectCrossOrigin(r);
    // The same connection serves the next request.
    client.Send(Req("POST", "/inline", "next"));
    EXPECT_EQ(ReadPrompt(client).body, "inline next");
    ASSERT_FALSE(f.Reports().empty());
    EXPECT_EQ(f.Reports().back(), c.report);
  }
}

TEST(Protocol, HostAndContinueFollowTheVersion) {
  http::ServerOptions o = Front::Small();
  o.body_timeout = 30s;  // the body below comes after a pause
  Front f(o);
  ASSERT_EQ(f.listen_error, "");
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.1 without Host, routed path", "POST /inline HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       400},
      {"HTTP/1.1 with an empty Host", "GET /x HTTP/1.1\r\nHost:\r\n\r\n", 404},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(f.Port());
    client.Send(c.request);
    EXPECT_EQ(ReadPrompt(client).Status(), c.status);
  }

  // HTTP/1.0 gets no interim 100; its body is still read once sent.
  Client old(f.Port());
  old.Send("POST /inline HTTP/1.0\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_FALSE(old.Readable(300ms));
  old.Send("body");
  Reply r = ReadPrompt(old);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.body, "inline body");
}

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The server still serves: a fresh connection gets its reply.
void ExpectServing(Front& f) {
  Client next(f.Port());
  next.Send(Req("POST", "/inline", "alive"));
  EXPECT_EQ(ReadPrompt(next).body, "inline alive");
}

TEST(ChunkMetadata, ExtensionsAndTrailersAreBoundedPerRequest) {
  http::ServerOptions o = Front::Small();
  o.body_timeout = 5s;  // the large sends below are not cut by the time limit
  Front f(o);
  ASSERT_EQ(f.listen_error, "");
  constexpr int kLimit = static_cast<int>(http::kChunkMetadataLimit);
  struct Case {
    std::string name, chunks;
    int status;
  };
  // Extension bytes count from their ';', a trailer line as "name: value\r\n".
  const Case cases[] = {
      {"trailer value of 65,534 bytes", "0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"trailer value of 65,533 bytes", "0\r\nX: " + std::string(65533, 'a') + "\r\n\r\n", 431},
      {"trailer at the bound", "3\r\nabc\r\n0\r\nX: " + std::string(kLimit - 5, 't') + "\r\n\r\n",
       200},
      {"trailer one byte past the bound",
       "3\r\nabc\r\n0\r\nX: " + std::string(kLimit - 4, 't') + "\r\n\r\n", 431},
      {"many short trailer lines", "3\r\nabc\r\n0\r\n" + Repeat("a:b\r\n", 4000) + "\r\n", 431},
      {"trailer that never ends", "0\r\nX: " + std::string(100000, 'a'), 431},
      {"extension at the bound", "3;" + std::string(kLimit - 1, 'e') + "\r\nabc\r\n0\r\n\r\n", 200},
      {"extension one byte past the bound",
       "3;" + std::string(kLimit, 'e') + "\r\nabc\r\n0\r\n\r\n", 431},
      {"extensions over many chunks",
       Repeat("1;" + std::string(99, 'e') + "\r\na\r\n", kLimit / 100 + 1) + "0\r\n\r\n", 431},
      {"extension line that never ends", "3;" + std::string(100000, 'e'), 431},
      {"extensions and trailer together past the bound",
       "3;" + std::string(kLimit / 2, 'e') + "\r\nabc\r\n0\r\nX: " + std::string(kLimit / 2, 't') +
           "\r\n\r\n",
       431},
      {"small extensions and trailer", "3;name=value;q=\"x y\"\r\nabc\r\n0;last\r\nX: y\r\n\r\n",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(f.Port());
    client.Send("POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks);
    Reply r = ReadPrompt(client);
    EXPECT_EQ(r.Status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body.substr(r.body.size() - 3), "abc");
    } else {
      EXPECT_EQ(r.body,
                R"({"error":{"errorCode":"1","errorInfo":"Request header fields too large"}})");
      EXPECT_TRUE(ClosedPrompt(client));
    }
    ExpectServing(f);
  }
}

TEST(Framing, AmbiguousBodyFramingIsRefusedAndTheConnectionClosed) {
  Front f;
  ASSERT_EQ(f.listen_error, "");
  struct Case {
    std::string name, fields;
  };
  const Case cases[] = {
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"chunked, gzip then Content-Length",
       "Transfer-Encoding: chunked, gzip\r\nContent-Length: 5\r\n"},
      {"Content-Length then chunked, gzip",
       "Content-Length: 5\r\nTransfer-Encoding: chunked, gzip\r\n"},
      {"gzip then Content-Length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"},
      {"Content-Length then gzip", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n"},
      {"xchunked then Content-Length", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n"},
      {"chunked then Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"Content-Length then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"two Host fields", "Host: y\r\n"},
      {"two Host fields of one value", "Host: x\r\n"},
  };
  // What follows the header would be read as a request of its own by a
  // server that took the body to be empty.
  const std::string smuggled = "0\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(f.Port());
    client.Send("POST /big HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + smuggled);
    Reply r = ReadPrompt(client);
    EXPECT_EQ(r.Status(), 400);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(ClosedPrompt(client));
  }
}

TEST(TimeLimits, ABodyTricklingInIsClosedAtTheBodyDeadline) {
  http::ServerOptions o = Front::Small();
  o.body_timeout = 600ms;  // each byte below comes well within it
  o.body_deadline = 1s;
  Front f(o);
  ASSERT_EQ(f.listen_error, "");
  Client client(f.Port());
  client.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {  // 40 bytes, one per 150 ms: 6 s
    client.Send("a");
    closed = client.Readable(150ms) && client.Closed();
  }
  EXPECT_TRUE(closed) << "the connection outlived its body deadline";
  ExpectServing(f);
}

TEST(Connections, OneAddressAtItsCapGets503WhileOtherAddressesAreServed) {
  http::ServerOptions o = Front::Small();
  o.max_connections_per_address = 4;
  o.max_connections = 6;   // 4 of one address and 2 of another fill it
  o.header_timeout = 60s;  // the held connections stay
  o.idle_timeout = 60s;
  o.linger = 60s;  // refused connections left open by their clients stay too
  Front f(o);
  ASSERT_EQ(f.listen_error, "");
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(f.Port(), "127.0.0.1", "127.0.0.1"));
    held.back()->Send(Req("GET", "/x"));
    EXPECT_EQ(ReadPrompt(*held.back()).Status(), 404);
  }
  // Turned away, and left open by their client: they take no serving place.
  std::vector<std::unique_ptr<Client>> refused;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    refused.push_back(std::make_unique<Client>(f.Port(), "127.0.0.1", "127.0.0.1"));
    Reply r = ReadPrompt(*refused.back());
    EXPECT_EQ(r.Status(), 503);
    EXPECT_EQ(r.body, R"({"error":{"errorCode":"1","errorInfo":"Too many connections"}})");
    EXPECT_TRUE(ClosedPrompt(*refused.back()));  // its send side at least
  }
  std::vector<std::unique_ptr<Client>> others;  // another address, up to the cap in all
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    others.push_back(std::make_unique<Client>(f.Port(), "127.0.0.1", "127.0.0.2"));
    others.back()->Send(Req("GET", "/x"));
    EXPECT_EQ(ReadPrompt(*others.back()).Status(), 404);
  }
  // The held connections still serve; one closed makes room for its address.
  held[0]->Send(Req("GET", "/y"));
  EXPECT_EQ(ReadPrompt(*held[0]).Status(), 404);
  held.pop_back();
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 404; ++attempt) {  // until the close is seen
    Client again(f.Port(), "127.0.0.1", "127.0.0.1");
    again.Send(Req("GET", "/x"));
    status = ReadPrompt(again).Status();
    if (status != 404) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 404);
}

// New limits given to a running server (a reload) bind the connections that
// come after; the open ones are neither closed nor refused.
TEST(Connections, NewLimitsBindNewConnectionsAndCloseNone) {
  http::ServerOptions o = Front::Small();
  o.max_connections_per_address = 4;
  o.header_timeout = 60s;
  o.idle_timeout = 60s;
  Front f(o);
  ASSERT_EQ(f.listen_error, "");
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(f.Port()));
    held.back()->Send(Req("GET", "/x"));
    EXPECT_EQ(ReadPrompt(*held.back()).Status(), 404);
  }
  http::ServerOptions lowered = o;
  lowered.max_connections_per_address = 2;
  f.Server().SetLimits(lowered);
  Client refused(f.Port());
  EXPECT_EQ(ReadPrompt(refused).Status(), 503);
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    held[i]->Send(Req("GET", "/y"));
    EXPECT_EQ(ReadPrompt(*held[i]).Status(), 404);
  }
  f.Server().SetLimits(o);
  Client served(f.Port());
  served.Send(Req("GET", "/x"));
  EXPECT_EQ(ReadPrompt(served).Status(), 404);
}

TEST(Handlers, AnExceptionOnTheReadPathIsCaughtAndServingGoesOn) {
  struct Case {
    std::string name;
    bool reply_500_throws;
    int status;  // 0: closed without a reply
  };
  const Case cases[] = {
      {"the 400 reply throws: 500 instead", false, 500},
      {"every reply throws: closed", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerOptions o = Front::Small();
    o.error_reply = [&c](http::ResponseWriter& w, int status, std::string_view info) {
      if (status == 400 || (c.reply_500_throws && status == 500)) {
        throw std::runtime_error("reply\nfailed");
      }
      test::StubErrorReply(w, status, info);
    };
    Front f(o);
    ASSERT_EQ(f.listen_error, "");
    Client client(f.Port());
    client.Send("GET /x HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n");  // 400 from the parser
    if (c.status != 0) {
      Reply r = ReadPrompt(client);
      EXPECT_EQ(r.Status(), c.status);
      EXPECT_EQ(r.Header("connection"), "close");
    }
    EXPECT_TRUE(ClosedPrompt(client));
    const auto reports = f.Reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "connection failed: reply\\nfailed"),
              c.reply_500_throws ? 2 : 1);
    ExpectServing(f);
  }
}

}  // namespace
}  // namespace zandrel
