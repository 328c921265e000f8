// The asynchronous pool and its leases: the pool's accounting (open, idle,
// waiting, transaction slots) and the waits for a connection or a slot. The
// transactions are in async_transaction.cc.
#include "platform/mysql/async_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/mysql/pool_metrics.h"

namespace zandrel::mysql {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto kRecentlyUsed = std::chrono::milliseconds(1);

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Counts one finished wait for a connection, if there was one.
void CountWait(Clock::time_point began) {
  if (began == Clock::time_point{}) return;
  const std::chrono::duration<double> waited = Clock::now() - began;
  detail::Counters().waits.Inc();
  detail::Counters().wait_seconds.Observe(waited.count());
}

// Writes one line to standard error: the report of a pool that was given none.
void ReportToStderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);  // one call: lines do not interleave
}

}  // namespace

// A coroutine parked in one of the pool's queues. What is handed to it and
// not taken (its coroutine destroyed while parked) goes back to the pool.
struct AsyncPool::Waiter {
  Waiter(AsyncPool& p) : pool(p), wake(p.executor_) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    if (connection) pool.Give(std::move(connection));
    if (may_open) pool.Release();
    if (slot) pool.GiveTransactionSlot();
  }

  AsyncPool& pool;
  asio::steady_timer wake;  // cancelled when something is handed over
  bool queued = false;
  std::unique_ptr<AsyncConnection> connection;  // a connection handed over
  bool may_open = false;                        // the place for a new connection
  bool slot = false;                            // a transaction slot
};

// ---------------------------------------------------------------- AsyncPool

AsyncPool::AsyncPool(Executor executor, Settings settings, Limits limits)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      limits_(limits),
      trim_timer_(executor_),
      report_(ReportToStderr) {
  RegisterMetrics();
  if (limits_.max_open == 0) limits_.max_open = 1;
  limits_.max_transactions = limits_.TransactionSlots();
}

AsyncPool::~AsyncPool() = default;  // idle connections close with the list

AsyncPool::Awaitable<Result<std::shared_ptr<AsyncPool>>> AsyncPool::Open(Executor executor,
                                                                         Settings settings,
                                                                         Limits limits) {
  std::shared_ptr<AsyncPool> pool(new AsyncPool(executor, std::move(settings), limits));
  auto taken = co_await pool->Take(false, pool->limits_.acquire_timeout);
  if (!taken) co_return taken.Err();
  auto pinged = co_await taken->connection->Ping();
  pool->Give(std::move(taken->connection));
  if (!pinged) co_return pinged.Err();
  co_return pool;
}

void AsyncPool::SetReport(Report report) {
  if (report) report_ = std::move(report);
}

std::shared_ptr<AsyncPool> AsyncPool::Make(Executor executor, Settings settings, Limits limits) {
  return std::shared_ptr<AsyncPool>(
      new AsyncPool(std::move(executor), std::move(settings), limits));
}

void AsyncPool::Publish() {
  published_.open.store(open_, std::memory_order_relaxed);
  published_.idle.store(idle_.size(), std::memory_order_relaxed);
  published_.waiting.store(connection_waiters_.size(), std::memory_order_relaxed);
  published_.transactions.store(transactions_, std::memory_order_relaxed);
}

AsyncPool::Awaitable<void> AsyncPool::Park(std::list<Waiter*>& queue, Waiter& waiter,
                                           Clock::time_point deadline) {
  waiter.wake.expires_at(deadline);
  const auto place = queue.insert(queue.end(), &waiter);
  waiter.queued = true;
  // Out of the queue however the wait ends, a destroyed coroutine included.
  struct Unqueue {
    std::list<Waiter*>& queue;
    std::list<Waiter*>::iterator place;
    Waiter& waiter;
    ~Unqueue() {
      if (waiter.queued) queue.erase(place);
      waiter.queued = false;
      waiter.pool.Publish();
    }
  } unqueue{queue, place, waiter};
  Publish();
  // Cancelled (something handed over) or expired: the waiter's fields say which.
  (void)co_await waiter.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

AsyncPool::Awaitable<Result<AsyncPool::Taken>> AsyncPool::Take(bool fresh,
                                                               std::chrono::milliseconds wait) {
  const auto self = shared_from_this();  // alive while this coroutine waits
  // Either `idle` ends up with a connection to check, or this coroutine holds
  // the place of a new one (counted in open_) and opens it below.
  std::unique_ptr<AsyncConnection> idle;
  if (!fresh && !idle_.empty()) {
    idle = std::move(idle_.back());
    idle_.pop_back();
  } else if (open_ < limits_.max_open) {
    ++open_;  // the place for the new connection
  } else if (fresh && !idle_.empty()) {
    // Room for the new connection: the oldest idle one hands its place over.
    idle_.erase(idle_.begin());
  } else {
    const Clock::time_point began = Clock::now();
    Waiter waiter(*this);
    co_await Park(connection_waiters_, waiter, began + wait);
    CountWait(began);
    if (waiter.connection && !fresh) {
      idle = std::move(waiter.connection);
    } else if (waiter.connection || waiter.may_open) {
      waiter.connection.reset();  // its place serves the new connection
      waiter.may_open = false;
    } else {
      co_return Error::Local("no free database connection within " + DurationText(wait) + ": all " +
                             std::to_string(limits_.max_open) + " connections are in use");
    }
  }
  Publish();

  if (idle) {
    const auto unused = Clock::now() - idle->IdleSince();
    // A connection the server or a proxy closed while it lay idle shows on
    // its socket: it is replaced before anything is sent on it, writes
    // included. One given back within kRecentlyUsed answered a statement a
    // moment ago, and its socket is not looked at (a close in that moment is
    // as much a race as one between the look and the send); under load
    // that spares a system call for most statements. One unused for a
    // while is pinged as well.
    if (unused < kRecentlyUsed || !idle->PeerClosed()) {
      if (unused < limits_.ping_idle_after) co_return Taken{std::move(idle), true};
      auto pinged = co_await idle->Ping();
      if (pinged) co_return Taken{std::move(idle), true};
    }
    // Dead: a new connection takes its place. Not the next idle one: if the
    // server stopped answering, each ping would wait out the read limit again.
    idle.reset();
    detail::Counters().reconnects.Inc();
  }

  auto opened = co_await AsyncConnection::Open(executor_, settings_, limits_);
  if (!opened) {
    Release();
    co_return opened.Err();
  }
  co_return Taken{std::move(*opened), false};
}

void AsyncPool::Give(std::unique_ptr<AsyncConnection> connection) {
  if (!connection) return;
  if (connection->Broken()) {
    connection.reset();
    Release();
    return;
  }
  connection->MarkIdle(Clock::now());
  if (!connection_waiters_.empty()) {
    Waiter* waiter = connection_waiters_.front();
    connection_waiters_.pop_front();
    waiter->queued = false;
    waiter->connection = std::move(connection);
    waiter->wake.cancel();
  } else {
    // Never more idle than open: there is room. Beyond max_idle the trim
    // closes it if no request has taken it within idle_linger.
    idle_.push_back(std::move(connection));
    if (idle_.size() > limits_.max_idle) return TrimIdle();
  }
  Publish();
}

void AsyncPool::TrimIdle() noexcept {
  // The least recently used are at the front; Take uses the back.
  const auto now = Clock::now();
  while (idle_.size() > limits_.max_idle &&
         now - idle_.front()->IdleSince() >= limits_.idle_linger) {
    idle_.erase(idle_.begin());
    Release();
  }
  if (idle_.size() > limits_.max_idle && !trim_armed_) {
    try {
      trim_timer_.expires_at(idle_.front()->IdleSince() + limits_.idle_linger);
      // The pool may be gone when the timer fires: its destruction cancels the
      // wait, and a handler already queued finds no pool.
      trim_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto pool = weak.lock()) {
          pool->trim_armed_ = false;
          pool->TrimIdle();
        }
      });
      trim_armed_ = true;
    } catch (...) {
      // Without a timer nothing would close them later: close them now.
      while (idle_.size() > limits_.max_idle) {
        idle_.erase(idle_.begin());
        Release();
      }
    }
  }
  Publish();
}

void AsyncPool::Release() {
  if (!connection_waiters_.empty()) {
    Waiter* waiter = connection_waiters_.front();
    connection_waiters_.pop_front();
    waiter->queued = false;
    waiter->may_open = true;  // the place passes on: open_ stays
    waiter->wake.cancel();
  } else {
    --open_;
  }
  Publish();
}

AsyncPool::Awaitable<Result<void>> AsyncPool::TakeTransactionSlot() {
  if (transactions_ < limits_.max_transactions) {
    ++transactions_;
    Publish();
    co_return Result<void>();
  }
  const auto self = shared_from_this();
  Waiter waiter(*this);
  co_await Park(transaction_waiters_, waiter, Clock::now() + limits_.acquire_timeout);
  if (!waiter.slot) {
    co_return Error::Local("no free transaction slot within " +
                           DurationText(limits_.acquire_timeout) + ": all " +
                           std::to_string(limits_.max_transactions) + " are in use");
  }
  waiter.slot = false;  // taken: transactions_ counted it already
  co_return Result<void>();
}

void AsyncPool::GiveTransactionSlot() {
  if (!transaction_waiters_.empty()) {
    Waiter* waiter = transaction_waiters_.front();
    transaction_waiters_.pop_front();
    waiter->queued = false;
    waiter->slot = true;  // the slot passes on: transactions_ stays
    waiter->wake.cancel();
  } else {
    --transactions_;
  }
  Publish();
}

AsyncPool::Awaitable<Result<AsyncLease>> AsyncPool::Acquire() {
  co_return co_await Acquire(limits_.acquire_timeout);
}

AsyncPool::Awaitable<Result<AsyncLease>> AsyncPool::Acquire(std::chrono::milliseconds wait) {
  auto taken = co_await Take(false, wait);
  if (!taken) co_return taken.Err();
  co_return AsyncLease(shared_from_this(), std::move(taken->connection), taken->from_idle);
}

AsyncPool::Awaitable<Result<Rows>> AsyncPool::Query(std::string_view sql, ParamList params) {
  auto lease = co_await Acquire();
  if (!lease) co_return lease.Err();
  co_return co_await lease->Query(sql, params);
}

AsyncPool::Awaitable<Result<Row>> AsyncPool::QueryRow(std::string_view sql, ParamList params) {
  auto lease = co_await Acquire();
  if (!lease) co_return lease.Err();
  co_return co_await lease->QueryRow(sql, params);
}

AsyncPool::Awaitable<Result<std::uint64_t>> AsyncPool::Exec(std::string_view sql,
                                                            ParamList params) {
  auto lease = co_await Acquire();
  if (!lease) co_return lease.Err();
  co_return co_await lease->Exec(sql, params);
}

AsyncPool::Awaitable<Result<AsyncTransaction>> AsyncPool::Begin(Isolation isolation) {
  auto slot = co_await TakeTransactionSlot();
  if (!slot) co_return slot.Err();
  auto lease = co_await Acquire();
  if (!lease) {
    GiveTransactionSlot();
    co_return lease.Err();
  }
  // Safe to send again on a new connection: a transaction begun on a
  // connection that died is gone with it.
  const bool read_committed = isolation == Isolation::kReadCommitted;
  auto begun = co_await lease->WithRetry<void>(
      [read_committed](AsyncConnection& c, bool& contacted) -> Awaitable<Result<void>> {
        contacted = true;
        return read_committed ? c.BeginReadCommitted() : c.Begin();
      });
  if (!begun) {
    GiveTransactionSlot();
    co_return begun.Err();
  }
  AsyncTransaction tx(std::move(*lease));
  tx.holds_slot_ = true;
  co_return std::move(tx);
}

Stats AsyncPool::CurrentStats() const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  return Stats{published_.open.load(kRelaxed),
               published_.idle.load(kRelaxed),
               published_.waiting.load(kRelaxed),
               published_.transactions.load(kRelaxed),
               limits_.max_open,
               limits_.max_transactions};
}

// ---------------------------------------------------------------- AsyncLease

AsyncLease::AsyncLease(std::shared_ptr<AsyncPool> pool, std::unique_ptr<AsyncConnection> connection,
                       bool from_idle)
    : pool_(std::move(pool)), connection_(std::move(connection)), pristine_(from_idle) {}

AsyncLease& AsyncLease::operator=(AsyncLease&& other) noexcept {
  if (this != &other) {
    if (pool_) pool_->Give(std::move(connection_));
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    pristine_ = other.pristine_;
  }
  return *this;
}

AsyncLease::~AsyncLease() {
  if (pool_) pool_->Give(std::move(connection_));
}

template <class T, class Op>
AsyncLease::Awaitable<Result<T>> AsyncLease::WithRetry(Op op) {
  if (!connection_) co_return Error::Local("connection was lost and could not be replaced");
  const bool may_retry = pristine_;
  bool contacted = false;
  Result<T> r = co_await op(*connection_, contacted);
  if (contacted) pristine_ = false;
  if (r || !may_retry || !r.Err().IsConnectionLevel()) co_return r;
  // The idle connection had gone stale before this statement: once more on a
  // newly opened connection.
  pool_->Give(std::move(connection_));
  detail::Counters().reconnects.Inc();
  auto fresh = co_await pool_->Take(true, pool_->limits_.acquire_timeout);
  if (!fresh) co_return fresh.Err();
  connection_ = std::move(fresh->connection);
  pristine_ = false;
  co_return co_await op(*connection_, contacted);
}

AsyncLease::Awaitable<Result<Rows>> AsyncLease::Run(std::string_view sql, ParamList params,
                                                    std::uint64_t* affected, bool repeatable) {
  auto op = [&](AsyncConnection& c, bool& contacted) {
    return c.Run(sql, params, affected, contacted);
  };
  Result<Rows> r = Error::Local("connection was lost and could not be replaced");
  if (repeatable) {
    r = co_await WithRetry<Rows>(op);
  } else if (connection_) {
    bool contacted = false;
    r = co_await op(*connection_, contacted);
    if (contacted) pristine_ = false;
  }
  if (!r) detail::CountFailure(r.Err());
  co_return r;
}

AsyncLease::Awaitable<Result<Rows>> AsyncLease::Query(std::string_view sql, ParamList params) {
  co_return co_await Run(sql, params, nullptr, true);
}

AsyncLease::Awaitable<Result<Row>> AsyncLease::QueryRow(std::string_view sql, ParamList params) {
  auto rows = co_await Run(sql, params, nullptr, true);
  co_return FirstRow(std::move(rows));
}

AsyncLease::Awaitable<Result<std::uint64_t>> AsyncLease::Exec(std::string_view sql,
                                                              ParamList params) {
  std::uint64_t affected = 0;
  auto rows = co_await Run(sql, params, &affected, false);
  if (!rows) co_return rows.Err();
  co_return affected;
}

}  // namespace zandrel::mysql
