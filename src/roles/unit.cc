#include "roles/unit.h"

#include <optional>
#include <string>

#include "log/console.h"
#include "store/db.h"
#include "store/list_marks.h"

namespace zandrel::roles {
namespace {

// Server errors after which a unit runs once more (RunUnit).
constexpr unsigned kDeadlock = 1213;
constexpr unsigned kLockWaitTimeout = 1205;

Task<std::optional<UnitTx>> OpenUnit() {
  auto tx = co_await store::Begin();
  if (!tx) {
    log::PrintLine("创建tx失败 " + tx.Err().Text());
    co_return std::nullopt;
  }
  co_return UnitTx(std::move(*tx));
}

// Commits when no step failed, else rolls back. True only when the commit
// succeeded.
Task<bool> FinishUnit(UnitTx& tx, bool failed) {
  if (failed) {
    (void)co_await tx.Rollback();  // an abort already undid everything
    co_return false;
  }
  auto committed = co_await tx.Commit();
  if (!committed) log::PrintLine("commit failed: " + committed.Err().Text());
  co_return committed.Ok();
}

}  // namespace

void UnitTx::NoteError(const mysql::Error& e) {
  if (e.FromServer() && (e.number == kDeadlock || e.number == kLockWaitTimeout)) {
    conflicted_ = true;
  }
}

Task<bool> RunUnit(const std::function<Task<bool>(UnitTx&)>& steps) {
  for (int run = 1;; ++run) {
    auto tx = co_await OpenUnit();
    if (!tx) co_return false;
    const bool failed = !co_await steps(*tx);
    const bool committed = co_await FinishUnit(*tx, failed);
    store::NoteResourceChange();
    if (committed) co_return true;
    if (run == 2 || !tx->Conflicted()) co_return false;
    log::PrintLine("role unit conflicted; running it again");
  }
}

}  // namespace zandrel::roles
