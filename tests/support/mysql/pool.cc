#include "support/mysql/pool.h"

#include <condition_variable>
#include <mutex>

#include "platform/mysql/pool_metrics.h"
#include "support/mysql/session.h"

namespace zandrel::mysql {
namespace {

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// ---------------------------------------------------------------- Pool

struct Pool::State {
  Settings settings;
  Limits limits;
  mutable std::mutex mutex;
  std::condition_variable freed;               // a connection came back or a slot opened
  std::vector<std::unique_ptr<Session>> idle;  // most recently used last
  std::size_t open = 0;
  std::size_t waiting = 0;
  std::size_t transactions = 0;               // open transactions (Limits::max_transactions)
  std::condition_variable transaction_ended;  // a transaction slot opened
};

Pool::Pool(Settings settings, Limits limits) : state_(std::make_unique<State>()) {
  RegisterMetrics();
  state_->settings = std::move(settings);
  state_->limits = limits;
  if (state_->limits.max_open == 0) state_->limits.max_open = 1;
  state_->limits.max_transactions = state_->limits.TransactionSlots();
}

Pool::~Pool() = default;  // idle sessions close with the state

Result<std::shared_ptr<Pool>> Pool::Open(Settings settings, Limits limits) {
  std::shared_ptr<Pool> pool(new Pool(std::move(settings), limits));
  auto taken = pool->Take(false);
  if (!taken) return taken.Err();
  auto pinged = taken->session->Ping();
  pool->Give(std::move(taken->session));
  if (!pinged) return pinged.Err();
  return pool;
}

Result<Pool::Taken> Pool::Take(bool fresh) { return Take(fresh, state_->limits.acquire_timeout); }

Result<Pool::Taken> Pool::Take(bool fresh, std::chrono::milliseconds wait) {
  State& st = *state_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // When this call first had to wait (zero: it has not); the wait is counted
  // once it ends.
  std::chrono::steady_clock::time_point wait_began{};
  const auto count_wait = [&] {
    if (wait_began == std::chrono::steady_clock::time_point{}) return;
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - wait_began;
    detail::Counters().waits.Inc();
    detail::Counters().wait_seconds.Observe(waited.count());
    wait_began = {};
  };
  for (;;) {
    std::unique_ptr<Session> idle;
    std::unique_ptr<Session> evicted;  // closed after the lock is released
    {
      std::unique_lock lock(st.mutex);
      for (;;) {
        if (!fresh && !st.idle.empty()) {
          idle = std::move(st.idle.back());
          st.idle.pop_back();
          break;
        }
        if (st.open < st.limits.max_open) {
          ++st.open;  // a slot for the new connection
          break;
        }
        if (fresh && !st.idle.empty()) {
          // Make room for the new connection: the oldest idle one hands
          // its slot over.
          evicted = std::move(st.idle.front());
          st.idle.erase(st.idle.begin());
          break;
        }
        if (wait_began == std::chrono::steady_clock::time_point{}) {
          wait_began = std::chrono::steady_clock::now();
        }
        ++st.waiting;
        auto woke = st.freed.wait_until(lock, deadline);
        --st.waiting;
        if (woke == std::cv_status::timeout && st.idle.empty() && st.open >= st.limits.max_open) {
          count_wait();
          return Error::Local("no free database connection within " + DurationText(wait) +
                              ": all " + std::to_string(st.limits.max_open) +
                              " connections are in use");
        }
      }
    }
    evicted.reset();
    count_wait();

    if (idle) {
      const auto unused = Session::Clock::now() - idle->IdleSince();
      // A connection the server or a proxy closed while it lay idle shows on
      // its socket: it is replaced before anything is sent on it, writes
      // included. One unused for a while is pinged as well.
      if (!idle->PeerClosed() && (unused < st.limits.ping_idle_after || idle->Ping()))
        return Taken{std::move(idle), true};
      // The connection died while it lay idle: close it and open a new one.
      // Not the next idle one: if the server stopped answering, each ping
      // would wait out the read limit again.
      idle.reset();
      Release();
      detail::Counters().reconnects.Inc();
      fresh = true;
      continue;
    }

    auto session = Session::Connect(st.settings, st.limits);
    if (!session) {
      Release();
      return session.Err();
    }
    return Taken{std::move(*session), false};
  }
}

void Pool::Release() {
  {
    std::lock_guard lock(state_->mutex);
    --state_->open;
  }
  state_->freed.notify_one();
}

void Pool::Give(std::unique_ptr<Session> session) {
  if (!session) return;
  std::vector<std::unique_ptr<Session>> closing;  // closed outside the lock
  {
    std::lock_guard lock(state_->mutex);
    State& st = *state_;
    // Beyond the idle limit, one connection is kept for each thread waiting
    // for one: closing it would make the waiter open a new connection while
    // this one was good.
    const std::size_t keep = st.limits.max_idle + st.waiting;
    if (!session->Broken() && st.idle.size() < keep) {
      session->MarkIdle(Session::Clock::now());
      st.idle.push_back(std::move(session));
    } else {
      --st.open;
      closing.push_back(std::move(session));
    }
    // Connections kept for threads that no longer wait go, oldest first.
    while (st.idle.size() > keep) {
      closing.push_back(std::move(st.idle.front()));
      st.idle.erase(st.idle.begin());
      --st.open;
    }
  }
  state_->freed.notify_one();
}

Result<Connection> Pool::Acquire() { return Acquire(state_->limits.acquire_timeout); }

Result<Connection> Pool::Acquire(std::chrono::milliseconds wait) {
  auto taken = Take(false, wait);
  if (!taken) return taken.Err();
  return Connection(shared_from_this(), std::move(taken->session), taken->from_idle);
}

Result<Rows> Pool::Query(std::string_view sql, ParamList params) {
  auto c = Acquire();
  if (!c) return c.Err();
  return c->Query(sql, params);
}

Result<Row> Pool::QueryRow(std::string_view sql, ParamList params) {
  auto c = Acquire();
  if (!c) return c.Err();
  return c->QueryRow(sql, params);
}

Result<std::uint64_t> Pool::Exec(std::string_view sql, ParamList params) {
  auto c = Acquire();
  if (!c) return c.Err();
  return c->Exec(sql, params);
}

Result<Statement> Pool::Prepare(std::string_view sql) {
  auto c = Acquire();
  if (!c) return c.Err();
  auto prepared =
      c->WithRetry<void>([&](Session& s, bool& contacted) { return s.Prepare(sql, contacted); });
  if (!prepared) return prepared.Err();
  return Statement(std::move(*c), std::string(sql));
}

Result<void> Pool::TakeTransactionSlot() {
  std::unique_lock lock(state_->mutex);
  const Limits& limits = state_->limits;
  const bool free = state_->transaction_ended.wait_for(
      lock, limits.acquire_timeout, [&] { return state_->transactions < limits.max_transactions; });
  if (!free) {
    return Error::Local("no free transaction slot within " + DurationText(limits.acquire_timeout) +
                        ": all " + std::to_string(limits.max_transactions) + " are in use");
  }
  ++state_->transactions;
  return {};
}

void Pool::GiveTransactionSlot() {
  {
    std::lock_guard lock(state_->mutex);
    --state_->transactions;
  }
  state_->transaction_ended.notify_one();
}

Result<Transaction> Pool::Begin() {
  if (auto slot = TakeTransactionSlot(); !slot) return slot.Err();
  auto c = Acquire();
  auto tx = c ? std::move(*c).Begin() : Result<Transaction>(c.Err());
  if (!tx) {
    GiveTransactionSlot();
    return tx.Err();
  }
  tx->holds_slot_ = true;
  return tx;
}

Stats Pool::CurrentStats() const {
  std::lock_guard lock(state_->mutex);
  return Stats{state_->open,         state_->idle.size(),     state_->waiting,
               state_->transactions, state_->limits.max_open, state_->limits.max_transactions};
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<Pool> pool, std::unique_ptr<Session> session, bool from_idle)
    : pool_(std::move(pool)), session_(std::move(session)), pristine_(from_idle) {}

Connection::Connection(Connection&& other) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (pool_) pool_->Give(std::move(session_));
    pool_ = std::move(other.pool_);
    session_ = std::move(other.session_);
    pristine_ = other.pristine_;
  }
  return *this;
}

Connection::~Connection() {
  if (pool_) pool_->Give(std::move(session_));
}

std::uint64_t Connection::ThreadId() const { return session_ ? session_->ThreadId() : 0; }

template <class T>
Result<T> Connection::WithRetry(const std::function<Result<T>(Session&, bool&)>& op) {
  if (!session_) return Error::Local("connection was lost and could not be replaced");
  const bool may_retry = pristine_;
  bool contacted = false;
  Result<T> r = op(*session_, contacted);
  if (contacted) pristine_ = false;
  if (r || !may_retry || !r.Err().IsConnectionLevel()) return r;
  // The idle connection had gone stale before this statement: try once on a
  // newly opened connection.
  pool_->Give(std::move(session_));
  detail::Counters().reconnects.Inc();
  auto fresh = pool_->Take(true);
  if (!fresh) return fresh.Err();
  session_ = std::move(fresh->session);
  pristine_ = false;
  return op(*session_, contacted);
}

// Prepares and transaction starts (transaction.cc) are repeated as well.
template Result<void> Connection::WithRetry<void>(
    const std::function<Result<void>(Session&, bool&)>& op);

Result<Rows> Connection::Run(std::string_view sql, ParamList params, std::uint64_t* affected,
                             bool repeatable) {
  auto op = [&](Session& s, bool& contacted) { return s.Run(sql, params, affected, contacted); };
  const auto run = [&]() -> Result<Rows> {
    if (repeatable) return WithRetry<Rows>(op);
    if (!session_) return Error::Local("connection was lost and could not be replaced");
    bool contacted = false;
    Result<Rows> r = op(*session_, contacted);
    if (contacted) pristine_ = false;
    return r;
  };
  Result<Rows> r = run();
  if (!r) detail::CountFailure(r.Err());
  return r;
}

Result<Rows> Connection::Query(std::string_view sql, ParamList params) {
  return Run(sql, params, nullptr, true);
}

Result<Row> Connection::QueryRow(std::string_view sql, ParamList params) {
  return FirstRow(Run(sql, params, nullptr, true));
}

Result<std::uint64_t> Connection::Exec(std::string_view sql, ParamList params) {
  std::uint64_t affected = 0;
  auto rows = Run(sql, params, &affected, false);
  if (!rows) return rows.Err();
  return affected;
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Connection connection, std::string sql)
    : connection_(std::move(connection)), sql_(std::move(sql)) {}

Result<Rows> Statement::Query(ParamList params) { return connection_.Query(sql_, params); }
Result<Row> Statement::QueryRow(ParamList params) { return connection_.QueryRow(sql_, params); }
Result<std::uint64_t> Statement::Exec(ParamList params) { return connection_.Exec(sql_, params); }

}  // namespace zandrel::mysql
