#pragma once
// The audit writer: one row of `4a_log` per login and per account an
// operation concerns. Runs in the request's coroutine: after the reply is
// built for logins and reads (the reply leaves when the handler returns, so
// after the row is stored), inside the write's own transaction for account
// writes.
#include <cstddef>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "platform/mysql/async_pool.h"
#include "platform/record.h"
#include "platform/task.h"

namespace zandrel::store::audit {

// One row of `4a_log`; the columns in the order of the insert.
struct AuditRow {
  std::string SubUser;    // the subject of the operation
  std::string App;        // always "zandrel"
  std::string Sip;        // the client address
  std::string AppModule;  // always "账户管理"
  std::string OpType;     // "Login", "View", "Add", "Update", "Delete"
  std::string OpText;     // SubUser + "at" + LogTime + OpType
  std::string LogTime;    // local time "YYYY-MM-DD HH:MM:SS"

  static constexpr auto Fields() {
    using record::F;
    return std::tuple{F("SubUser", "", "SubUser", &AuditRow::SubUser),
                      F("App", "", "App", &AuditRow::App),
                      F("Sip", "", "Sip", &AuditRow::Sip),
                      F("AppModule", "", "AppModule", &AuditRow::AppModule),
                      F("OpType", "", "OpType", &AuditRow::OpType),
                      F("OpText", "", "OpText", &AuditRow::OpText),
                      F("LogTime", "", "LogTime", &AuditRow::LogTime)};
  }
};

// Stores one audit row, committed on its own, and returns once it is stored
// or its failure is printed (the database error and "日志插入失败"; the
// caller is not told). The rows of concurrent calls on one I/O thread share
// inserts: with no insert of them in flight a row goes at once, alone; rows
// that arrive while one is in flight go together in the next, at most
// kAuditBatchRows rows per insert. An insert the server refuses is retried
// row by row, so a row that fails costs only its own call its row.
Task<void> Log(const std::string& subUser, const std::string& ip, const std::string& opType,
               const std::string& opText);

// Rows of one LogAll statement at most.
inline constexpr std::size_t kAuditBatchRows = 500;

// One audit row per subject, in the order given, all with the time text of
// the call's start. The rows go in multi-row inserts of up to kAuditBatchRows
// rows, each committed on its own; no subject, no statement. When the server
// refuses a batch its rows are inserted one by one, so only the rows that
// fail alone are lost. Any other failure of a batch (no pool, no free
// connection, the connection lost under the statement, which may have been
// stored) is not resent. Each lost row prints the two lines of a failed Log.
Task<void> LogAll(const std::vector<std::string>& subjects, const std::string& ip,
                  const std::string& opType);

// Stores one audit row per subject inside `tx`, then commits it: the rows
// stand or fall with the writes of the transaction. The rows go in multi-row
// inserts of up to kAuditBatchRows rows, all with the time text of the call's
// start. An insert the server refuses while the transaction stays open (a
// missing table, a value too long) costs only rows: its rows are inserted one
// by one, each that fails again prints the two lines of a failed Log, and the
// writes still commit. Returns the commit's result; when the transaction
// ended without committing (the server aborted it, the connection was lost,
// the commit failed) that is the error, and no row is counted as lost: the
// writes went with them.
//
// A COMMIT that was sent and got no answer (the connection failed, or the
// read limit ran out while the server did not answer) may have run. Before
// returning, that is settled on another connection of the pool (printing
// "commit not answered (<error>); settling its outcome"): the transaction's
// connection is closed and one of its audit rows, found by the id the server
// gave it, is read with a lock that waits for the transaction to end. Found: the
// commit happened ("commit outcome settled: committed") and the result is
// success. Not found: "commit outcome settled: not committed" and the error.
// When that cannot be known (the database does not answer, or no audit row
// was stored), each subject prints "commit outcome unknown <subject>" and the
// error says "commit outcome unknown: ...". Either way such a commit is never
// to be run again (MayRunAgain).
Task<mysql::Result<void>> CommitWithAudit(mysql::AsyncTransaction& tx,
                                          const std::vector<std::string>& subjects,
                                          const std::string& ip, const std::string& opType);

// After `tx`'s commit failed with `error`: true when nothing of it was
// stored and its work may be run again - the transaction ended before its
// COMMIT was sent (the server aborted it, the connection was lost), or the
// server answered the COMMIT with a refusal. False for a COMMIT without an
// answer, even once settled.
bool MayRunAgain(const mysql::AsyncTransaction& tx, const mysql::Error& error);

// Adds the counters of audit rows stored and lost to metrics::Default(), so
// that they show from the start; the first insert adds them otherwise.
void RegisterAuditMetrics();

// The local time text "YYYY-MM-DD HH:MM:SS" of an instant.
std::string AuditTime(std::time_t t);

}  // namespace zandrel::store::audit
