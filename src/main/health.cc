#include "main/health.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "global/build_info.h"
#include "platform/metrics.h"
#include "platform/run_task.h"
#include "store/db.h"

namespace zandrel::app {
namespace {

constexpr const char* kUnreachable = "database unreachable";
constexpr const char* kNoConnection = "no free connection";

// One `select 1` on its own thread, awaited by every readiness call that
// came while it ran.
struct Probe {
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<bool> done{false};
  std::string failure;  // guarded by mutex; empty: the database answered
};

std::mutex probe_mutex;
std::shared_ptr<Probe> running;  // guarded by probe_mutex; the latest probe

// On the probe's thread, on an io_context of the probes' own, kept from one
// probe to the next (probes run one at a time), and with it their share of
// the pool: a connection a probe found dead is replaced, as in any share.
std::string SelectOne(std::chrono::milliseconds bound) {
  static boost::asio::io_context& io = *new boost::asio::io_context{1};
  return RunTask(io, [bound]() -> Task<std::string> {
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
  });
}

void WriteJson(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

std::string ProbeDatabase(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::shared_ptr<Probe> probe;
  {
    std::lock_guard lock(probe_mutex);
    if (!running || running->done) {
      running = std::make_shared<Probe>();
      std::thread([probe = running, bound] {
        std::string failure = SelectOne(bound);
        {
          std::lock_guard lock(probe->mutex);
          probe->failure = std::move(failure);
          probe->done = true;
        }
        probe->finished.notify_all();
      }).detach();
    }
    probe = running;
  }
  std::unique_lock lock(probe->mutex);
  if (!probe->finished.wait_until(lock, deadline, [&] { return probe->done.load(); })) {
    return kUnreachable;
  }
  return probe->failure;
}

void Live(http::ResponseWriter& w, http::Request&) { WriteJson(w, 200, R"({"status":"live"})"); }

void Ready(http::ResponseWriter& w, http::Request&) {
  const std::string failure = ProbeDatabase(kReadyBound);
  if (failure.empty()) return WriteJson(w, 200, R"({"status":"ready"})");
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
