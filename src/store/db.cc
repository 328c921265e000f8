#include "store/db.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "log/console.h"
#include "platform/run_task.h"

namespace zandrel::store {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr Clock::rep kNeverAttempted = 0;

class Share;

struct DbState {
  std::mutex mutex;  // guards settings, limits, threads and shares
  mysql::Settings settings;
  mysql::Limits limits;
  std::size_t threads = 1;
  std::vector<Share*> shares;  // of the io_contexts alive

  std::atomic<bool> connected{false};   // the database has answered once
  std::atomic<bool> attempting{false};  // an attempt is running somewhere
  // Start of the last attempt (Clock ticks), kNeverAttempted before InitDB.
  std::atomic<Clock::rep> last_attempt{kNeverAttempted};
  std::atomic<std::chrono::milliseconds::rep> retry_interval_ms{kDbRetryInterval.count()};
};

// Never destroyed: request threads may still reach it during exit.
DbState& State() {
  static DbState& state = *new DbState;
  return state;
}

// One io_context's pool, kept as a service of that context: it is made on
// the first call from a coroutine of the context and closed when the context
// shuts down, before the context's own services go.
class Share : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Share(asio::execution_context& context) : service(context) {
    DbState& state = State();
    std::lock_guard lock(state.mutex);
    state.shares.push_back(this);
  }
  ~Share() override { Forget(); }

  std::shared_ptr<mysql::AsyncPool> pool;  // used on the context's thread only

  mysql::Stats Stats() const {
    std::lock_guard lock(pool_mutex_);
    return published_ ? published_->CurrentStats() : mysql::Stats{};
  }
  // Sets `pool`, and makes it visible to Stats; what the pool reports goes
  // to the agent's log.
  void Keep(std::shared_ptr<mysql::AsyncPool> p) {
    p->SetReport(log::PrintLine);
    pool = std::move(p);
    std::lock_guard lock(pool_mutex_);
    published_ = pool;
  }

 private:
  void shutdown() override {
    Forget();
    std::lock_guard lock(pool_mutex_);
    published_.reset();
    pool.reset();
  }
  void Forget() {
    DbState& state = State();
    std::lock_guard lock(state.mutex);
    std::erase(state.shares, this);
  }

  mutable std::mutex pool_mutex_;  // guards published_ (read by other threads)
  std::shared_ptr<mysql::AsyncPool> published_;
};

mysql::Error NotConnected() { return mysql::Error::Local("database not connected"); }

struct Snapshot {
  mysql::Settings settings;
  mysql::Limits limits;
};

Snapshot Settings() {
  DbState& state = State();
  std::lock_guard lock(state.mutex);
  return {state.settings, ShareLimits(state.limits, state.threads)};
}

bool RetryDue(const DbState& state) {
  Clock::rep last = state.last_attempt.load();
  if (last == kNeverAttempted) return false;  // InitDB has not run yet
  auto since = Clock::now() - Clock::time_point(Clock::duration(last));
  return since >= std::chrono::milliseconds(state.retry_interval_ms.load());
}

// One attempt: a pool on `executor` with one connection, pinged. The caller
// holds `attempting`.
Task<mysql::Result<std::shared_ptr<mysql::AsyncPool>>> Attempt(asio::any_io_executor executor) {
  DbState& state = State();
  state.last_attempt.store(std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1));
  Snapshot s = Settings();
  auto pool = co_await mysql::AsyncPool::Open(std::move(executor), std::move(s.settings), s.limits);
  if (!pool) {
    log::PrintLine("connect DB failed, err:" + pool.Err().Text());
  } else {
    state.connected.store(true);
    log::PrintLine("连接数据库成功");
  }
  co_return pool;
}

// One attempt from InitDB, on an io_context of its own: the pool it opens
// is dropped here, on that context's thread, while the context (which its
// connections' sockets are registered with) still exists. What failed, or
// nothing.
Task<std::string> AttemptOnce() {
  auto pool = co_await Attempt(co_await asio::this_coro::executor);
  co_return pool ? std::string() : pool.Err().Text();
}

// Ends a claim on `attempting` however the attempt ends.
struct AttemptClaim {
  ~AttemptClaim() {
    State().attempting.store(false);
    State().attempting.notify_all();
  }
};

bool Claim(DbState& state) {
  bool expected = false;
  return state.attempting.compare_exchange_strong(expected, true);
}

}  // namespace

void SetDbSettings(mysql::Settings settings, mysql::Limits limits, std::size_t threads) {
  DbState& state = State();
  std::lock_guard lock(state.mutex);
  state.settings = std::move(settings);
  state.limits = limits;
  state.threads = std::max<std::size_t>(threads, 1);
}

mysql::Limits ShareLimits(const mysql::Limits& limits, std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  const auto share = [threads](std::size_t n) {
    return std::max<std::size_t>(1, (n + threads - 1) / threads);
  };
  mysql::Limits out = limits;
  out.max_open = share(limits.max_open);
  out.max_idle = std::min(out.max_open, share(limits.max_idle));
  if (limits.max_transactions != 0) out.max_transactions = share(limits.max_transactions);
  return out;
}

Result<void> InitDB() {
  DbState& state = State();
  if (state.connected.load()) return {};
  // Waits out an attempt that a request thread may have started (its
  // connect time limit bounds it), asleep until the claim is given back.
  while (!Claim(state)) state.attempting.wait(true);
  AttemptClaim claim;
  if (state.connected.load()) return {};
  std::string failed = RunTask(AttemptOnce);
  if (!failed.empty()) return Failure{std::move(failed)};
  return {};
}

Task<mysql::Result<std::shared_ptr<mysql::AsyncPool>>> LocalPool() {
  auto executor = co_await asio::this_coro::executor;
  Share& share = asio::use_service<Share>(asio::query(executor, asio::execution::context));
  if (share.pool) co_return share.pool;
  DbState& state = State();
  if (state.connected.load()) {
    Snapshot s = Settings();
    share.Keep(mysql::AsyncPool::Make(executor, std::move(s.settings), s.limits));
    co_return share.pool;
  }
  if (!RetryDue(state) || !Claim(state)) co_return NotConnected();
  AttemptClaim claim;
  // Another thread may have finished an attempt since the checks above.
  if (!state.connected.load()) {
    if (!RetryDue(state)) co_return NotConnected();
    auto pool = co_await Attempt(executor);
    if (!pool) co_return NotConnected();
    if (!share.pool) share.Keep(std::move(*pool));
    co_return share.pool;
  }
  if (!share.pool) {
    Snapshot s = Settings();
    share.Keep(mysql::AsyncPool::Make(executor, std::move(s.settings), s.limits));
  }
  co_return share.pool;
}

mysql::Stats CurrentStats() {
  DbState& state = State();
  std::lock_guard lock(state.mutex);
  mysql::Stats sum;
  for (const Share* share : state.shares) {
    const mysql::Stats s = share->Stats();
    sum.open += s.open;
    sum.idle += s.idle;
    sum.waiting += s.waiting;
    sum.transactions += s.transactions;
  }
  // The limits are every I/O thread's share, made or not yet made (a thread
  // makes its pool with its first statement).
  const mysql::Limits share = ShareLimits(state.limits, state.threads);
  sum.max_open = share.max_open * state.threads;
  sum.max_transactions = share.TransactionSlots() * state.threads;
  return sum;
}

Task<mysql::Result<std::uint64_t>> ExecParams(std::string_view sql, mysql::ParamList params) {
  auto pool = co_await LocalPool();
  if (!pool) co_return pool.Err();
  co_return co_await (*pool)->Exec(sql, params);
}

Task<mysql::Result<mysql::AsyncTransaction>> Begin(mysql::Isolation isolation) {
  auto pool = co_await LocalPool();
  if (!pool) co_return pool.Err();
  co_return co_await (*pool)->Begin(isolation);
}

void SetDbRetryInterval(std::chrono::milliseconds interval) {
  State().retry_interval_ms.store(interval.count());
}

void ResetDbForTest() {
  DbState& state = State();
  state.connected.store(false);
  state.last_attempt.store(kNeverAttempted);
}

}  // namespace zandrel::store
