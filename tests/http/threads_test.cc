// A server of several I/O threads: each connection is served by one thread
// from its first byte to its last reply while the connections spread over
// the threads, the connection cap holds for the whole server, and a graceful
// stop reaches every thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server_testing.h"
#include "http/stub_app.h"
#include "http/stub_server.h"
#include "platform/http/server.h"
#include "support/http_client.h"
#include "support/poll.h"

namespace zandrel {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::ClosedPrompt;
using test::Gate;
using test::kPrompt;
using test::ReadPrompt;
using test::Reply;

std::string ThisThread() {
  std::ostringstream id;
  id << std::this_thread::get_id();
  return id.str();
}

// A server of `threads` I/O threads on loopback. GET /where answers, on the
// I/O thread, with that thread's id; GET /work echoes "work" from a worker;
// GET /block waits on the gate. Every reply's I/O thread is recorded by its
// request id.
class Sharded : public test::StubServer {
 public:
  explicit Sharded(http::ServerOptions options) {
    options.completed = [this](const http::Completion& c) {
      std::lock_guard lock(mutex_);
      replied_on_[std::string(c.request_id)] = ThisThread();
    };
    Listen(
        {
            {"GET",
             "/where",
             [](http::ResponseWriter& w, http::Request&) { w.Write(ThisThread()); },
             {},
             http::Lane::kInline},
            {"GET", "/work", [](http::ResponseWriter& w, http::Request&) { w.Write("work"); }},
            {"GET", "/block",
             [this](http::ResponseWriter& w, http::Request&) {
               gate.Wait();
               w.Write("released");
             }},
        },
        options);
  }
  ~Sharded() {
    gate.Open();
    if (runner_.joinable()) {
      Server().Stop();
      runner_.join();
    }
    Close();
  }

  // Runs the server on a thread of the test's; Returned() tells when Run is
  // back.
  void Run() {
    runner_ = std::thread([this] {
      Server().Run();
      returned_ = true;
    });
  }
  bool Returned() const { return returned_; }

  // The I/O thread that wrote the reply with `request_id`; empty if none.
  std::string RepliedOn(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    auto it = replied_on_.find(request_id);
    return it == replied_on_.end() ? std::string() : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> replied_on_;
  std::thread runner_;
  std::atomic<bool> returned_{false};
};

http::ServerOptions Options(std::size_t threads) {
  http::ServerOptions o;
  o.threads = threads;
  o.workers = 4;
  return o;
}

std::string Req(std::string_view target) { return test::MakeRequest("GET", target); }

TEST(IoThreads, EachConnectionIsServedOnOneThreadAndTheyShareTheLoad) {
  Sharded s(Options(4));
  ASSERT_EQ(s.listen_error, "");
  s.Server().Start();

  // Open together, so the kernel spreads them over the four listeners.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<Client>(s.Port()));
    ASSERT_TRUE(clients.back()->Connected());
  }
  std::set<std::string> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    Client& c = *clients[i];
    // The inline handler runs on the connection's I/O thread; the reply of
    // a worker's request comes back to that same thread, and so does the
    // next request on the kept-alive connection.
    c.Send(Req("/where"));
    const Reply first = ReadPrompt(c);
    ASSERT_EQ(first.Status(), 200);
    const std::string io_thread = first.body;
    EXPECT_NE(io_thread, ThisThread());
    c.Send(Req("/work"));
    const Reply worked = ReadPrompt(c);
    EXPECT_EQ(worked.body, "work");
    c.Send(Req("/where"));
    const Reply again = ReadPrompt(c);
    EXPECT_EQ(again.body, io_thread);
    for (const Reply* r : {&first, &worked, &again}) {
      EXPECT_EQ(s.RepliedOn(r->Header("x-request-id")), io_thread) << r->Header("x-request-id");
    }
    threads.insert(io_thread);
  }
  EXPECT_GT(threads.size(), 1u) << "every connection was served by one thread";
  EXPECT_LE(threads.size(), 4u);
}

// Connections opened at the same instant on several threads: exactly the cap
// is served, the rest get 503, whichever thread accepted them.
TEST(IoThreads, TheConnectionCapHoldsForTheWholeServer) {
  constexpr int kCap = 6, kClients = 16;
  http::ServerOptions o = Options(4);
  o.max_connections = kCap;
  o.workers = kClients;  // every admitted request holds a worker
  Sharded s(o);
  ASSERT_EQ(s.listen_error, "");
  s.Server().Start();

  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  bool go = false;
  std::vector<int> statuses(kClients, 0);
  std::atomic<int> answered{0};  // replies read before the gate opened
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock lock(mutex);
        ++ready;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
      }
      Client c(s.Port());
      c.Send(Req("/block"));
      Reply r;
      if (c.Read(r)) statuses[i] = r.Status();
      ++answered;
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready == kClients; });
    go = true;
    changed.notify_all();
  }
  ASSERT_TRUE(s.gate.AwaitWaiting(kCap));
  // The refused ones are answered while the admitted ones still wait.
  test::PollUntil([&] { return answered >= kClients - kCap; }, 5s, 10ms);
  EXPECT_EQ(answered, kClients - kCap);
  EXPECT_EQ(s.gate.Waiting(), kCap);
  s.gate.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kCap);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), kClients - kCap);

  // The places are given back on every thread: new connections are served.
  int served = 0;
  for (int attempt = 0; attempt < 100 && served < kCap; ++attempt) {
    const Reply r = test::Exchange(s.Port(), Req("/work"));
    if (r.Status() == 200) {
      ++served;
    } else {
      std::this_thread::sleep_for(20ms);  // the closes not yet seen
    }
  }
  EXPECT_EQ(served, kCap);
}

TEST(IoThreads, DrainReachesEveryThreadAndAnswersWhatIsInFlight) {
  constexpr int kHeld = 8, kIdle = 8;
  http::ServerOptions o = Options(4);
  o.workers = kHeld;
  Sharded s(o);
  ASSERT_EQ(s.listen_error, "");
  s.Run();

  std::vector<std::unique_ptr<Client>> held, idle;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Client>(s.Port()));
    held.back()->Send(Req("/block"));
  }
  std::set<std::string> idle_threads;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(s.Port()));
    idle.back()->Send(Req("/where"));
    idle_threads.insert(ReadPrompt(*idle.back()).body);
  }
  ASSERT_TRUE(s.gate.AwaitWaiting(kHeld));
  // An answered request counts until the server has seen its reply written,
  // which may be after the client has read it.
  test::PollUntil([&] { return s.Server().Load().in_flight <= kHeld; }, 5s, 10ms);

  s.Server().Drain(30s);
  // Idle connections are closed on whichever thread holds them.
  for (int i = 0; i < kIdle; ++i) {
    SCOPED_TRACE("idle " + std::to_string(i));
    EXPECT_TRUE(ClosedPrompt(*idle[i]));
  }
  EXPECT_GT(idle_threads.size(), 1u) << "the idle connections were all on one thread";
  EXPECT_FALSE(s.Returned());

  s.gate.Open();
  std::set<std::string> reply_threads;
  for (int i = 0; i < kHeld; ++i) {
    SCOPED_TRACE("held " + std::to_string(i));
    const Reply r = ReadPrompt(*held[i]);
    EXPECT_EQ(r.body, "released");
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(ClosedPrompt(*held[i]));
    reply_threads.insert(s.RepliedOn(r.Header("x-request-id")));
  }
  EXPECT_GT(reply_threads.size(), 1u) << "the held requests were all on one thread";

  EXPECT_TRUE(test::PollUntil([&] { return s.Returned(); }, 5s, 10ms));
  // One line each for the whole server, not one per thread.
  const auto reports = s.Reports();
  ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
  EXPECT_EQ(reports[0], "stopping: " + std::to_string(kHeld) + " requests in flight");
  EXPECT_EQ(reports[1].rfind("stopped: every request answered (", 0), 0u) << reports[1];
}

}  // namespace
}  // namespace zandrel
