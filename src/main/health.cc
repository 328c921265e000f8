#include "main/health.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>

#include "global/build_info.h"
#include "log/console.h"
#include "platform/metrics.h"
#include "store/db.h"

namespace zandrel::app {
namespace {

namespace asio = boost::asio;

constexpr const char* kUnreachable = "database unreachable";
constexpr const char* kNoConnection = "no free connection";

// One `select 1` and the checks waiting for it, on one I/O thread.
struct Probe {
  explicit Probe(const asio::any_io_executor& executor)
      : ended(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer ended;            // cancelled once `failure` is set
  std::optional<std::string> failure;  // empty: the database answered
};

// Through the pool share of the calling coroutine's I/O thread, as any
// request's statement: a connection the probe finds dead is replaced.
Task<std::string> SelectOne(std::chrono::milliseconds bound) {
  auto pool = co_await store::LocalPool();
  if (!pool) co_return kUnreachable;
  auto connection = co_await (*pool)->Acquire(bound);
  if (!connection) {
    // The pool's own failure is the wait for a connection running out; a
    // failed connect comes from the client library.
    co_return connection.Err().kind == mysql::Error::Kind::kLocal ? kNoConnection : kUnreachable;
  }
  auto row = co_await connection->QueryRow("select 1");
  co_return row ? "" : kUnreachable;
}

Task<void> RunProbe(std::shared_ptr<Probe> probe, std::chrono::milliseconds bound) {
  probe->failure = co_await SelectOne(bound);
  probe->ended.cancel();
}

void WriteJson(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

Task<std::string> ProbeDatabase(std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  // The thread's probe under way, if any; only this thread's coroutines
  // touch it.
  thread_local std::shared_ptr<Probe> running;
  if (!running || running->failure) {
    running = std::make_shared<Probe>(executor);
    asio::co_spawn(executor, RunProbe(running, bound), [probe = running](std::exception_ptr e) {
      if (!e) return;
      log::PrintLine("readiness check failed: " + log::Printable(text::WhatOf(e)));
      probe->failure = kUnreachable;
      probe->ended.cancel();
    });
  }
  const std::shared_ptr<Probe> probe = running;
  if (!probe->failure) {
    asio::steady_timer deadline(executor, bound);
    (void)co_await (probe->ended.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return probe->failure.value_or(kUnreachable);
}

void Live(http::ResponseWriter& w, http::Request&) { WriteJson(w, 200, R"({"status":"live"})"); }

Task<void> Ready(http::ResponseWriter& w, http::Request&) {
  const std::string failure = co_await ProbeDatabase(kReadyBound);
  if (failure.empty()) {
    WriteJson(w, 200, R"({"status":"ready"})");
    co_return;
  }
  WriteJson(w, 503, R"({"status":"unready","reason":")" + failure + "\"}");
}

void Metrics(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.Write(metrics::Default().Render());
}

void OpenApi(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/yaml");
  w.Write(global::OpenApiYaml);
}

}  // namespace zandrel::app
