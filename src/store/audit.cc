#include "store/audit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "log/console.h"
#include "platform/metrics.h"
#include "store/db.h"

namespace zandrel::store::audit {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTable = "4a_log";

struct AuditCounters {
  metrics::Counter& stored;
  metrics::Counter& failed;
};

const AuditCounters& Counters() {
  static const AuditCounters counters{
      metrics::Default()
          .AddCounter("zandrel_audit_rows_stored_total", "Audit rows written to the database")
          .With(),
      metrics::Default()
          .AddCounter("zandrel_audit_rows_failed_total", "Audit rows lost because an insert failed")
          .With()};
  return counters;
}

AuditRow MakeRow(const std::string& subject, const std::string& ip, const std::string& opType,
                 const std::string& when) {
  return AuditRow{subject, "zandrel", ip, "账户管理", opType, subject + "at" + when + opType, when};
}

// The insert of `rows` audit rows, 1 to kAuditBatchRows. The text for fewer
// rows is a prefix of the text for a full batch, so one text, built on first
// use and kept, serves every batch size.
std::string_view InsertText(std::size_t rows) {
  static const std::string full = mysql::InsertRowsSql<AuditRow>(kTable, kAuditBatchRows);
  static const std::size_t one = mysql::InsertRowsSql<AuditRow>(kTable, 1).size();
  static const std::size_t step = (full.size() - one) / (kAuditBatchRows - 1);
  return std::string_view(full).substr(0, one + (rows - 1) * step);
}

// The parameters of one insert of all of `rows`.
mysql::Result<std::vector<mysql::Param>> InsertParams(std::span<const AuditRow> rows) {
  std::vector<mysql::Param> params;
  params.reserve(rows.size() * std::tuple_size_v<decltype(AuditRow::Fields())>);
  for (const AuditRow& row : rows) {
    auto one = mysql::ColumnParams(row);
    if (!one) return one.Err();
    std::move(one->begin(), one->end(), std::back_inserter(params));
  }
  return params;
}

// One statement for all of `rows`, committed on its own.
Task<mysql::Result<std::uint64_t>> Insert(std::span<const AuditRow> rows) {
  auto params = InsertParams(rows);
  if (!params) co_return params.Err();
  auto inserted = co_await store::ExecParams(InsertText(rows.size()), *params);
  if (inserted) Counters().stored.Inc(rows.size());
  co_return inserted;
}

// One statement for all of `rows` inside `tx`; counted once `tx` commits.
Task<mysql::Result<std::uint64_t>> Insert(mysql::AsyncTransaction& tx,
                                          std::span<const AuditRow> rows) {
  auto params = InsertParams(rows);
  if (!params) co_return params.Err();
  co_return co_await tx.Exec(InsertText(rows.size()), *params);
}

// One lost row.
void PrintFailed(const mysql::Error& error) {
  Counters().failed.Inc();
  log::PrintLine(error.Text());
  log::PrintLine("日志插入失败");
}

Task<void> InsertOne(const AuditRow& row) {
  auto inserted = co_await Insert(std::span(&row, 1));
  if (!inserted) PrintFailed(inserted.Err());
}

// Inserts `rows` (1 to kAuditBatchRows) in one statement, committed on its
// own. When the server refuses it, its rows go one by one, so only the rows
// that fail alone are lost. Any other failure (no pool, no free connection,
// the connection lost under the statement, which may have been stored) is
// not resent. Each lost row prints the two lines of a failed Log.
Task<void> InsertGroup(std::span<const AuditRow> rows) {
  auto inserted = co_await Insert(rows);
  if (inserted) co_return;
  const mysql::Error& error = inserted.Err();
  if (rows.size() > 1 && error.FromServer() && !error.IsConnectionLevel()) {
    // The server refused the statement. One statement in autocommit on
    // InnoDB stores all of its rows or none, so none of them is stored and
    // inserting them one by one cannot store a row twice; only the rows that
    // fail again are lost, each with its own lines.
    for (const AuditRow& row : rows) co_await InsertOne(row);
    co_return;
  }
  // A group of one was its row's own insert already. A connection that died
  // with the statement under way may have stored the rows first, so, as with
  // every other write, they are not sent again. The pool's own failures
  // (not connected, no free connection) would only repeat once per row.
  for (std::size_t i = 0; i < rows.size(); ++i) PrintFailed(error);
}

// The same, with a failure that is not the database's (out of memory)
// costing the rows, each with its two lines, instead of leaving the caller.
Task<void> InsertGroupOrPrint(std::span<const AuditRow> rows) {
  std::optional<mysql::Error> failed;
  try {
    co_await InsertGroup(rows);
  } catch (const std::exception& e) {
    failed = mysql::Error::Local(e.what());
  }
  if (failed) {
    for (std::size_t i = 0; i < rows.size(); ++i) PrintFailed(*failed);
  }
}

// One Log call's row while it waits for an insert, and how the call is woken.
struct Waiting {
  Waiting(AuditRow r, const asio::any_io_executor& executor)
      : row(std::move(r)), wake(executor, asio::steady_timer::time_point::max()) {}
  AuditRow row;
  asio::steady_timer wake;  // cancelled once `row` is settled
  bool settled = false;     // stored, or its lines printed
};

// The Log rows of one io_context (one I/O thread, so no lock), kept as a
// service of that context. At most one insert of them is in flight: the
// first row goes at once, alone; the rows that arrive while an insert is in
// flight wait in `queue` and go together in the next one, at most
// kAuditBatchRows rows per insert. No timer: a row waits only for the
// insert in flight.
class Group : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Group(asio::execution_context& context) : service(context) {}

  std::vector<std::shared_ptr<Waiting>> queue;
  bool sending = false;  // an insert of this context's rows is in flight

 private:
  // The waiting calls go with the context.
  void shutdown() override { queue.clear(); }
};

void Wake(Waiting& waiting) {
  waiting.settled = true;
  waiting.wake.cancel();
}

// Sends the rows waiting in `group`, in inserts of at most kAuditBatchRows
// rows, until none waits; wakes each row's call once its insert is settled.
// Nothing escapes it: a row whose insert cannot even be made (out of memory)
// is lost with its two lines, and its call is woken all the same.
Task<void> SendWaiting(Group& group) {
  while (!group.queue.empty()) {
    std::vector<std::shared_ptr<Waiting>> taken;
    try {
      if (group.queue.size() <= kAuditBatchRows) {
        taken.swap(group.queue);
      } else {
        const auto end = group.queue.begin() + static_cast<std::ptrdiff_t>(kAuditBatchRows);
        taken.assign(std::make_move_iterator(group.queue.begin()), std::make_move_iterator(end));
        group.queue.erase(group.queue.begin(), end);
      }
      std::vector<AuditRow> rows;
      rows.reserve(taken.size());
      for (const auto& waiting : taken) rows.push_back(waiting->row);
      co_await InsertGroupOrPrint(rows);
    } catch (const std::exception& e) {
      if (taken.empty()) taken.swap(group.queue);  // not one could be taken: all go
      for (std::size_t i = 0; i < taken.size(); ++i) PrintFailed(mysql::Error::Local(e.what()));
    }
    for (const auto& waiting : taken) Wake(*waiting);
  }
  group.sending = false;
}

// After an insert of `group`'s: the rows that arrived meanwhile go next, in
// a coroutine of their own, so that the caller returns now; or, none
// waiting, the next row goes at once.
void HandOver(Group& group, const asio::any_io_executor& executor) {
  if (group.queue.empty()) {
    group.sending = false;
    return;
  }
  try {
    asio::co_spawn(executor, SendWaiting(group), [&group](std::exception_ptr failed) {
      if (failed) group.sending = false;  // the rows not yet taken go with the next call
    });
  } catch (const std::exception& e) {
    for (const auto& waiting : group.queue) {
      PrintFailed(mysql::Error::Local(e.what()));
      Wake(*waiting);
    }
    group.queue.clear();
    group.sending = false;
  }
}

}  // namespace

void RegisterAuditMetrics() { (void)Counters(); }

std::string AuditTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Task<void> Log(const std::string& subUser, const std::string& ip, const std::string& opType,
               const std::string&) {
  AuditRow row = MakeRow(subUser, ip, opType, AuditTime(std::time(nullptr)));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Group& group = asio::use_service<Group>(asio::query(executor, asio::execution::context));
  if (!group.sending) {
    group.sending = true;
    co_await InsertGroupOrPrint(std::span(&row, 1));
    HandOver(group, executor);
    co_return;
  }
  // Returns once the insert that takes the row has ended; the reply of the
  // caller leaves only after that.
  auto waiting = std::make_shared<Waiting>(std::move(row), executor);
  group.queue.push_back(waiting);
  while (!waiting->settled) {
    boost::system::error_code woken;
    co_await waiting->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

Task<void> LogAll(const std::vector<std::string>& subjects, const std::string& ip,
                  const std::string& opType) {
  if (subjects.empty()) co_return;
  const std::string when = AuditTime(std::time(nullptr));
  std::vector<AuditRow> batch;
  batch.reserve(std::min(subjects.size(), kAuditBatchRows));
  for (std::size_t begin = 0; begin < subjects.size(); begin += kAuditBatchRows) {
    const std::size_t end = std::min(subjects.size(), begin + kAuditBatchRows);
    batch.clear();
    for (std::size_t i = begin; i < end; ++i)
      batch.push_back(MakeRow(subjects[i], ip, opType, when));
    co_await InsertGroup(batch);
  }
}

bool MayRunAgain(const mysql::AsyncTransaction& tx, const mysql::Error& error) {
  // Ended before its COMMIT was sent, or the server answered the COMMIT with
  // a refusal: rolled back either way.
  return tx.Aborted() || (error.FromServer() && !error.IsConnectionLevel());
}

namespace {

enum class Outcome { kCommitted, kNotCommitted, kUnknown };

// Settles a COMMIT that was sent and got no answer, once the transaction's
// connection is closed (the server runs what it received before the close, a
// COMMIT included, and rolls back what was left open): the audit row
// `witness`, stored as row `id` in that transaction, is read with a lock,
// which waits until the transaction has ended either way. Its content is
// compared too, so that an id the server handed out again after a restart
// is not taken for it. kUnknown when the database does not answer within
// its limits.
Task<Outcome> Settle(std::uint64_t id, const AuditRow& witness) {
  auto rows =
      co_await store::Query("select SubUser,OpText from 4a_log where id=? lock in share mode",
                            static_cast<std::int64_t>(id));
  if (!rows) co_return Outcome::kUnknown;
  for (const mysql::Row& row : rows->rows) {
    if (row.At(0) == witness.SubUser && row.At(1) == witness.OpText) co_return Outcome::kCommitted;
  }
  co_return Outcome::kNotCommitted;
}

}  // namespace

Task<mysql::Result<void>> CommitWithAudit(mysql::AsyncTransaction& tx,
                                          const std::vector<std::string>& subjects,
                                          const std::string& ip, const std::string& opType) {
  const std::string when = AuditTime(std::time(nullptr));
  std::size_t stored = 0;
  // One row this transaction stored, and its id: it shows afterwards whether
  // the transaction committed.
  std::optional<std::pair<std::uint64_t, AuditRow>> witness;
  const auto note = [&](const AuditRow& row) {
    if (!witness && tx.LastInsertId() != 0) witness.emplace(tx.LastInsertId(), row);
  };
  std::vector<AuditRow> batch;
  batch.reserve(std::min(subjects.size(), kAuditBatchRows));
  for (std::size_t begin = 0; begin < subjects.size() && !tx.Aborted(); begin += kAuditBatchRows) {
    const std::size_t end = std::min(subjects.size(), begin + kAuditBatchRows);
    batch.clear();
    for (std::size_t i = begin; i < end; ++i)
      batch.push_back(MakeRow(subjects[i], ip, opType, when));
    auto inserted = co_await Insert(tx, batch);
    if (inserted) {
      note(batch.front());  // the statement's first id is its first row's
      stored += batch.size();
      continue;
    }
    if (tx.Aborted()) break;  // the writes are gone too: nothing to report here
    const mysql::Error error = inserted.Err();
    // The server rolled back only the refused statement, none of its rows
    // is stored: each row alone, so only the rows that fail again are lost.
    const bool alone = batch.size() > 1 && error.FromServer();
    for (const AuditRow& row : batch) {
      mysql::Result<std::uint64_t> one = error;
      if (alone) one = co_await Insert(tx, std::span(&row, 1));
      if (one) {
        note(row);
        ++stored;
      } else if (tx.Aborted()) {
        break;
      } else {
        PrintFailed(one.Err());
      }
    }
  }
  auto committed = co_await tx.Commit();
  if (!committed && !MayRunAgain(tx, committed.Err())) {
    // The COMMIT was sent and no answer came: it may have run.
    log::PrintLine("commit not answered (" + committed.Err().Text() + "); settling its outcome");
    tx.CloseConnection();
    const Outcome outcome =
        witness ? co_await Settle(witness->first, witness->second) : Outcome::kUnknown;
    if (outcome == Outcome::kCommitted) {
      log::PrintLine("commit outcome settled: committed");
      committed = mysql::Result<void>();
    } else if (outcome == Outcome::kNotCommitted) {
      log::PrintLine("commit outcome settled: not committed");
    } else {
      for (const std::string& subject : subjects) {
        log::PrintLine("commit outcome unknown " + log::Printable(subject));
      }
      committed = mysql::Error::Local("commit outcome unknown: " + committed.Err().Text());
    }
  }
  if (committed) Counters().stored.Inc(stored);
  co_return committed;
}

}  // namespace zandrel::store::audit
