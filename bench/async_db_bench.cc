// One primary-key select through the blocking pool and through the
// asynchronous pool, each on one thread: the client's CPU time per statement
// (the "CPU" column; items_per_second is statements per second). The
// asynchronous pool also runs with 8 coroutines at once on that one thread.
// Needs a server with the schema and some accounts, as bench/run starts one:
//
//   export ZANDREL_BENCH_DB_PORT=P ZANDREL_BENCH_DB_PASSWORD_FILE=F
//   ./build/bench/zandrel_bench --benchmark_filter=BM_DbPkLookup
//
// (user and database `zandrel` on 127.0.0.1). Without them the cases are
// skipped with a line saying so.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>

#include "platform/mysql/async_pool.h"
#include "support/mysql/pool.h"

namespace zandrel {
namespace {

namespace asio = boost::asio;

constexpr const char* kLookup = "select account_id, name, email from `user` where id=?";

std::optional<mysql::Settings> BenchSettings() {
  const char* port = std::getenv("ZANDREL_BENCH_DB_PORT");
  const char* password_file = std::getenv("ZANDREL_BENCH_DB_PASSWORD_FILE");
  if (port == nullptr || password_file == nullptr) return std::nullopt;
  std::ifstream in(password_file);
  std::string password;
  std::getline(in, password);
  return mysql::Settings{"zandrel", password, "127.0.0.1", port, "zandrel"};
}

constexpr const char* kNoServer =
    "needs ZANDREL_BENCH_DB_PORT and ZANDREL_BENCH_DB_PASSWORD_FILE (a server as bench/run starts)";

// The ids looked up: 1 to the largest id of the table, round and round.
class Ids {
 public:
  explicit Ids(std::int64_t max) : max_(max > 0 ? max : 1) {}
  std::int64_t Next() { return 1 + (next_++ % max_); }

 private:
  std::int64_t max_;
  std::int64_t next_ = 0;
};

void BM_DbPkLookupBlocking(benchmark::State& state) {
  const auto settings = BenchSettings();
  if (!settings) return state.SkipWithError(kNoServer);
  auto pool = mysql::Pool::Open(*settings, mysql::Limits{.max_open = 1, .max_idle = 1});
  if (!pool) return state.SkipWithError(pool.Err().Text().c_str());
  auto max = (*pool)->QueryRow("select coalesce(max(id), 1) from `user`");
  if (!max || !max->At(0)) return state.SkipWithError("cannot read the accounts");
  Ids ids(std::stoll(*max->At(0)));
  for (auto _ : state) {
    auto row = (*pool)->Query(kLookup, ids.Next());
    if (!row) return state.SkipWithError(row.Err().Text().c_str());
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DbPkLookupBlocking)->UseRealTime();

// What the coroutines of one asynchronous case share.
struct AsyncRun {
  benchmark::State* state = nullptr;
  std::shared_ptr<mysql::AsyncPool> pool;
  Ids ids{1};
  bool done = false;  // the benchmark's loop has ended
  int live = 0;       // workers still running
  std::optional<asio::steady_timer> all_done;
  std::string error;
};

asio::awaitable<void> Worker(AsyncRun* run) {
  while (!run->done && run->error.empty()) {
    if (!run->state->KeepRunning()) {
      run->done = true;
      break;
    }
    auto row = co_await run->pool->Query(kLookup, run->ids.Next());
    if (!row) run->error = row.Err().Text();
    benchmark::DoNotOptimize(row);
  }
  if (--run->live == 0) run->all_done->cancel();
}

asio::awaitable<void> AsyncLookups(asio::any_io_executor ex, mysql::Settings settings, int workers,
                                   AsyncRun* run) {
  mysql::Limits limits;
  limits.max_open = static_cast<std::size_t>(workers);
  limits.max_idle = limits.max_open;
  auto pool = co_await mysql::AsyncPool::Open(ex, settings, limits);
  if (!pool) {
    run->error = pool.Err().Text();
    co_return;
  }
  run->pool = *pool;
  auto max = co_await run->pool->QueryRow("select coalesce(max(id), 1) from `user`");
  if (!max || !max->At(0)) {
    run->error = "cannot read the accounts";
    co_return;
  }
  run->ids = Ids(std::stoll(*max->At(0)));
  {
    // Every connection opened and its statement prepared before the clock runs.
    std::vector<mysql::AsyncLease> leases;
    for (int i = 0; i < workers; ++i) {
      auto lease = co_await run->pool->Acquire();
      if (!lease) {
        run->error = lease.Err().Text();
        co_return;
      }
      auto warm = co_await lease->Query(kLookup, 1);
      leases.push_back(std::move(*lease));
    }
  }
  run->all_done.emplace(ex, asio::steady_timer::time_point::max());
  run->live = workers;
  for (int i = 0; i < workers; ++i) {
    asio::co_spawn(ex, Worker(run), [run](std::exception_ptr e) {
      if (e) run->error = "a worker ended with an exception";
    });
  }
  // A worker may run to its end before this line (a statement whose answer
  // is already there completes without waiting): wait only for the others.
  if (run->live > 0) {
    (void)co_await run->all_done->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void BM_DbPkLookupAsync(benchmark::State& state) {
  const auto settings = BenchSettings();
  if (!settings) return state.SkipWithError(kNoServer);
  asio::io_context io(1);
  AsyncRun run;
  run.state = &state;
  asio::co_spawn(io,
                 AsyncLookups(io.get_executor(), *settings, static_cast<int>(state.range(0)), &run),
                 [&run](std::exception_ptr e) {
                   if (e) run.error = "the benchmark ended with an exception";
                 });
  io.run();
  if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DbPkLookupAsync)->ArgName("coroutines")->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace zandrel
