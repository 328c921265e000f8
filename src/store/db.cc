#include "store/db.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "log/console.h"

namespace zandrel::store {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Clock::rep kNeverAttempted = 0;

struct DbState {
  std::mutex settings_mutex;  // guards settings and limits
  mysql::Settings settings;
  mysql::Limits limits;

  std::atomic<std::shared_ptr<mysql::Pool>> pool;

  std::mutex attempt_mutex;  // held for the whole of a connection attempt
  // Start of the last attempt (Clock ticks), kNeverAttempted before InitDB.
  std::atomic<Clock::rep> last_attempt{kNeverAttempted};
  std::atomic<std::chrono::milliseconds::rep> retry_interval_ms{kDbRetryInterval.count()};
};

// Never destroyed: the pool serves request threads until the process ends,
// and must not be closed under them during exit.
DbState& State() {
  static DbState& state = *new DbState;
  return state;
}

mysql::Error NotConnected() { return mysql::Error::Local("database not connected"); }

// Requires attempt_mutex.
std::string AttemptLocked(DbState& state) {
  state.last_attempt.store(std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1));
  mysql::Settings settings;
  mysql::Limits limits;
  {
    std::lock_guard lock(state.settings_mutex);
    settings = state.settings;
    limits = state.limits;
  }
  auto pool = mysql::Pool::Open(std::move(settings), limits);
  if (!pool) {
    std::string text = pool.Err().Text();
    log::PrintLine("connect DB failed, err:" + text);
    return text;
  }
  state.pool.store(std::move(*pool));
  log::PrintLine("连接数据库成功");
  return "";
}

bool RetryDue(const DbState& state) {
  Clock::rep last = state.last_attempt.load();
  if (last == kNeverAttempted) return false;  // InitDB has not run yet
  auto since = Clock::now() - Clock::time_point(Clock::duration(last));
  return since >= std::chrono::milliseconds(state.retry_interval_ms.load());
}

}  // namespace

void SetDbSettings(mysql::Settings settings, mysql::Limits limits) {
  DbState& state = State();
  std::lock_guard lock(state.settings_mutex);
  state.settings = std::move(settings);
  state.limits = limits;
}

Result<void> InitDB() {
  DbState& state = State();
  std::lock_guard lock(state.attempt_mutex);
  if (state.pool.load()) return {};
  if (std::string error = AttemptLocked(state); !error.empty()) return Failure{std::move(error)};
  return {};
}

mysql::Result<std::shared_ptr<mysql::Pool>> ReadyPool() {
  DbState& state = State();
  if (auto pool = state.pool.load()) return pool;
  if (!RetryDue(state)) return NotConnected();
  std::unique_lock lock(state.attempt_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return NotConnected();  // an attempt is running
  // Another thread may have finished an attempt since the checks above.
  if (auto pool = state.pool.load()) return pool;
  if (!RetryDue(state)) return NotConnected();
  AttemptLocked(state);
  if (auto pool = state.pool.load()) return pool;
  return NotConnected();
}

std::shared_ptr<mysql::Pool> CurrentPool() { return State().pool.load(); }

mysql::Result<std::uint64_t> ExecParams(std::string_view sql, mysql::ParamList params) {
  auto pool = ReadyPool();
  if (!pool) return pool.Err();
  return (*pool)->Exec(sql, params);
}

mysql::Result<mysql::Statement> Prepare(std::string_view sql) {
  auto pool = ReadyPool();
  if (!pool) return pool.Err();
  return (*pool)->Prepare(sql);
}

mysql::Result<mysql::Transaction> Begin() {
  auto pool = ReadyPool();
  if (!pool) return pool.Err();
  return (*pool)->Begin();
}

void SetDbRetryInterval(std::chrono::milliseconds interval) {
  State().retry_interval_ms.store(interval.count());
}

void ResetDbForTest() {
  DbState& state = State();
  std::lock_guard lock(state.attempt_mutex);
  state.pool.store(nullptr);
  state.last_attempt.store(kNeverAttempted);
}

}  // namespace zandrel::store
