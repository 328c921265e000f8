#pragma once
// The runner of the account writes (create, update, delete): the elements of
// a request in batches of store::audit::kAuditBatchRows, each batch one transaction with
// its audit rows. For user.cc only.
//
// Lock order: a batch runs its elements' statements sorted by account id
// (case folded, then as sent; equal ids keep their request order), whatever
// the request's order, so two requests over the same accounts take their row
// locks in one order and never deadlock on them. The reply, the printed lines
// and the audit rows keep the request's order: each element's lines are kept
// until its outcome is known, then printed in request order.
//
// A batch that the server rolls back (a deadlock, a lock wait timeout that
// ended the transaction, a lost connection, a refused COMMIT) stored nothing,
// so its elements run again, one at a time, each in a transaction of its own
// with its audit row; only then does an element fail, for its own reason. A
// COMMIT that got no answer is settled by store::audit::CommitWithAudit and never run
// again: the batch's elements are answered as it settled.
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "function/result_groups.h"
#include "function/user.h"
#include "log/console.h"
#include "platform/mysql/async_pool.h"
#include "platform/task.h"
#include "platform/text.h"
#include "store/audit.h"

namespace zandrel::function::batches {

// The lines one element prints, in order.
using Lines = std::vector<std::string>;

// One element of a request: its result code and its lines so far.
struct Element {
  std::size_t code = 0;
  bool reached = false;  // its step ran in the run that decides it
  Lines lines;
};

// How one transaction over some elements ended.
struct RunEnd {
  enum Kind {
    kCommitted,
    kRunAgain,  // rolled back, nothing stored (MayRunAgain)
    kFailed,    // not committed (or unknown), never to be run again
    kNoTx,      // the transaction could not begin
  } kind = kCommitted;
  mysql::Error error;
};

// What differs between the three routes.
struct Route {
  const char* op_type;      // of the audit rows
  std::size_t failed_code;  // index of "1301" or "1303"
  // The lines of an element that failed with the run that held it (its own
  // lines dropped): `error` is why.
  void (*print_failed)(const Response&, const std::string& error, Lines&);
  // The code and lines of an element whose transaction could not begin.
  std::size_t (*without_tx)(const Response&, const std::string& error, Lines&);
  // A first batch whose transaction cannot begin stops the request: the
  // caller writes no reply (creation).
  bool stop_without_tx;
};

// The order in which a run takes its elements' locks: by account id, case
// folded, then as sent; equal ids (and elements without one) keep their
// relative order.
inline std::vector<std::size_t> LockOrder(const std::vector<Response>& accounts,
                                          std::span<const std::size_t> members) {
  std::vector<std::size_t> order(members.begin(), members.end());
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(order.size());
  for (std::size_t i : order) {
    const std::string id = accounts[i].Account_id.value_or("");
    keys.emplace_back(text::AsciiLowered(id), id);
  }
  std::vector<std::size_t> by(order.size());
  std::iota(by.begin(), by.end(), std::size_t{0});
  std::stable_sort(by.begin(), by.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<std::size_t> sorted;
  sorted.reserve(order.size());
  for (std::size_t k : by) sorted.push_back(order[k]);
  return sorted;
}

// `begin()` gives a transaction, or why it could not begin; `prelude(tx,
// ids)` readies it for elements with these account ids (in lock order,
// without those that have none) - a failure there rolls the run back before
// any element ran; `step(tx, account, lines)` runs one element and gives
// its code.
template <class Begin, class Prelude, class Step>
class Runner {
 public:
  Runner(const Route& route, const record::PackedList<Response>& accounts, const std::string& ip,
         Begin begin, Prelude prelude, Step step)
      : route_(route),
        accounts_(accounts),
        ip_(ip),
        begin_(begin),
        prelude_(prelude),
        step_(step) {}

  // Runs every batch; false when the request stopped (no reply).
  template <std::size_t N>
  Task<bool> Run(ResultGroups<ReturnFormat, Inner, N>& results) {
    std::vector<std::size_t> members;
    for (std::size_t first = 0; first < accounts_.size(); first += store::audit::kAuditBatchRows) {
      // The batch's accounts unpacked, only while the batch runs; `members`
      // index them.
      batch_ = accounts_.Unpack(first, store::audit::kAuditBatchRows);
      elements_.assign(batch_.size(), Element{});
      members.resize(batch_.size());
      std::iota(members.begin(), members.end(), std::size_t{0});
      const RunEnd run = co_await RunInOne(members);
      if (run.kind == RunEnd::kNoTx && route_.stop_without_tx) {
        log::PrintLine("用户插入准备出错");
        log::PrintLine(run.error.Text());
        co_return false;
      }
      if (run.kind == RunEnd::kRunAgain) {
        log::PrintLine("account batch rolled back (" + run.error.Text() + "); running its " +
                       std::to_string(members.size()) + " accounts one at a time");
        co_await RunOneByOne(members);
      } else {
        Settle(members, run);
      }
      for (std::size_t i : members) {
        for (const std::string& line : elements_[i].lines) log::PrintLine(line);
        results.Add(elements_[i].code, batch_[i].Account_id.value_or(""));
        elements_[i].lines = Lines();
      }
    }
    co_return true;
  }

 private:
  // Runs `members` (request order) in one transaction in lock order, their
  // audit rows in request order before the commit.
  Task<RunEnd> RunInOne(std::span<const std::size_t> members) {
    const std::vector<std::size_t> order = LockOrder(batch_, members);
    std::vector<std::string> ids;
    for (std::size_t i : order) {
      elements_[i] = Element{};
      if (batch_[i].Account_id) ids.push_back(*batch_[i].Account_id);
    }
    mysql::Result<mysql::AsyncTransaction> tx = co_await begin_();
    if (!tx) co_return RunEnd{RunEnd::kNoTx, tx.Err()};
    if (auto ready = co_await prelude_(*tx, ids); !ready) {
      (void)co_await tx->Rollback();
      co_return RunEnd{RunEnd::kRunAgain, ready.Err()};
    }
    for (std::size_t i : order) {
      if (tx->Aborted()) break;
      elements_[i].code = co_await step_(*tx, batch_[i], elements_[i].lines);
      elements_[i].reached = true;
    }
    std::vector<std::string> subjects;
    subjects.reserve(members.size());
    for (std::size_t i : members) subjects.push_back(batch_[i].Account_id.value_or(""));
    mysql::Result<void> committed;
    if (tx->Aborted()) {
      committed = co_await tx->Commit();  // ends it; says why it was aborted
    } else {
      committed = co_await store::audit::CommitWithAudit(*tx, subjects, ip_, route_.op_type);
    }
    if (committed) co_return RunEnd{};
    const bool again = store::audit::MayRunAgain(*tx, committed.Err());
    co_return RunEnd{again ? RunEnd::kRunAgain : RunEnd::kFailed, committed.Err()};
  }

  // The elements of a batch that was rolled back, each in its own
  // transaction, in lock order. Once one of them finds the database
  // unreachable (no transaction, or its connection lost), the rest fail with
  // that reason without being tried: each would wait out the same limits.
  Task<void> RunOneByOne(std::span<const std::size_t> members) {
    std::optional<RunEnd> unreachable;
    for (std::size_t i : LockOrder(batch_, members)) {
      const std::size_t one[] = {i};
      if (unreachable) {
        elements_[i] = Element{};
        Settle(one, *unreachable);
        continue;
      }
      const RunEnd run = co_await RunInOne(one);
      Settle(one, run);
      if (run.kind == RunEnd::kNoTx ||
          (run.kind != RunEnd::kCommitted && run.error.IsConnectionLevel())) {
        unreachable = run;
      }
    }
  }

  // Gives `members` their final codes and lines after `run` ended.
  void Settle(std::span<const std::size_t> members, const RunEnd& run) {
    for (std::size_t i : members) {
      Element& e = elements_[i];
      if (run.kind == RunEnd::kCommitted) continue;
      if (run.kind == RunEnd::kNoTx) {
        e.lines.clear();
        e.code = route_.without_tx(batch_[i], run.error.Text(), e.lines);
        continue;
      }
      // An element that failed on its own keeps its lines: they say why.
      if (e.reached && e.code == route_.failed_code) continue;
      e.lines.clear();
      route_.print_failed(batch_[i], run.error.Text(), e.lines);
      e.code = route_.failed_code;
    }
  }

  const Route& route_;
  const record::PackedList<Response>& accounts_;
  std::vector<Response> batch_;
  const std::string& ip_;
  Begin begin_;
  Prelude prelude_;
  Step step_;
  std::vector<Element> elements_;
};

}  // namespace zandrel::function::batches
