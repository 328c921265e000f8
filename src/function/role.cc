#include "function/role.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

#include "function/body.h"
#include "function/db.h"
#include "function/result_groups.h"
#include "function/user.h"
#include "log/console.h"
#include "platform/json/codec.h"

namespace zandrel::function {
namespace {

constexpr const char* kSelectGroup =
    "select name g_n,description g_d,create_time g_ct from `group` where name=?";
constexpr const char* kInsertGroup = "insert into `group`(name) values (?)";
constexpr const char* kDeleteGroup = "delete from `group` where name=?";
// The account's rows, read and locked inside the unit's transaction: a unit
// that changed them and has not committed yet is waited for, so a join never
// decides on rows another unit is about to change.
constexpr const char* kLockAccountRows = "select * from `user` where account_id=? for update";
constexpr const char* kInsertFresh = "insert into `user`(account_id,group_name) values (?,?)";
// A blank row is filled by its id: the account's rows of other roles keep
// their role. Only a row that still holds the value read is filled (the rows
// are read locked, so this guard only keeps a change nobody expects from
// being overwritten). Whether the value is blank is decided by Blank() alone,
// on the value read.
constexpr const char* kFillBlank = "update `user` set group_name=? where id=? and group_name<=>?";
constexpr const char* kDeleteRoleRows = "delete from `user`  where account_id=? and group_name=?";
constexpr const char* kDeleteOtherRoleRows =
    "delete from `user` where account_id=? and group_name=? and id<>?";
constexpr const char* kClearRow = "update `user` set group_name='' where id=?";
constexpr const char* kLockRoleRows =
    "select id from `user` where account_id=? and group_name=? for update";
constexpr const char* kCountRows = "select count(*) from `user` where account_id=?";

constexpr unsigned kDuplicateKey = 1062;

// The copy of a row under another role: every column of the User record but
// the generated id.
const std::string& CopySql() {
  static const std::string sql = mysql::InsertSql<User>("`user`");
  return sql;
}

// Empty or ASCII white space only (space, \t, \n, \v, \f, \r); other white
// space, such as U+00A0 or U+3000, is text like any other. The one rule of
// blankness for role names and for group_name.
bool BlankText(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}
// A row whose group_name is NULL or blank carries no role.
bool Blank(const std::optional<std::string>& group_name) {
  return !group_name || BlankText(*group_name);
}

// Server errors after which a unit runs once more from its start: a
// deadlock, which is also how a Galera node reports a write set that lost
// certification against another node's, and a lock wait timeout.
constexpr unsigned kDeadlock = 1213;
constexpr unsigned kLockWaitTimeout = 1205;

bool IsConflict(const mysql::Error& e) {
  return e.FromServer() && (e.number == kDeadlock || e.number == kLockWaitTimeout);
}

// The transaction of one unit. Every statement and the commit go through it,
// so it knows whether the server reported a conflict on any of them.
class UnitTx : public mysql::SqlForms<UnitTx> {
 public:
  explicit UnitTx(mysql::Transaction tx) : tx_(std::move(tx)) {}

  mysql::Result<mysql::Rows> Query(std::string_view sql, mysql::ParamList params) {
    return Note(tx_.Query(sql, params));
  }
  mysql::Result<mysql::Row> QueryRow(std::string_view sql, mysql::ParamList params) {
    return Note(tx_.QueryRow(sql, params));
  }
  mysql::Result<std::uint64_t> Exec(std::string_view sql, mysql::ParamList params) {
    return Note(tx_.Exec(sql, params));
  }
  using SqlForms::Exec;
  using SqlForms::Query;
  using SqlForms::QueryRow;

  mysql::Result<void> Commit() { return Note(tx_.Commit()); }
  mysql::Result<void> Rollback() { return tx_.Rollback(); }
  bool Conflicted() const { return conflicted_; }
  // The unit's reads went stale under it (another unit changed a row it was
  // about to fill): it fails and runs again, as after a server conflict.
  void MarkConflict() { conflicted_ = true; }

 private:
  template <class T>
  mysql::Result<T> Note(mysql::Result<T> r) {
    if (!r && IsConflict(r.Err())) conflicted_ = true;
    return r;
  }

  mysql::Transaction tx_;
  bool conflicted_ = false;
};

// Opens the transaction of one unit; prints "创建tx失败 <error>" when it cannot,
// and the unit then runs none of its statements.
std::optional<UnitTx> OpenUnit() {
  auto tx = Begin();
  if (!tx) {
    log::PrintLine("创建tx失败 " + tx.Err().Text());
    return std::nullopt;
  }
  return UnitTx(std::move(*tx));
}

// Ends a unit: commits when no step failed, else rolls back. True only when
// the commit succeeded: a commit the server refuses is a failed unit.
bool FinishUnit(UnitTx& tx, bool failed) {
  if (failed) {
    (void)tx.Rollback();  // an abort already undid everything
    return false;
  }
  auto committed = tx.Commit();
  if (!committed) log::PrintLine("commit failed: " + committed.Err().Text());
  return committed.Ok();
}

// Runs one unit: `steps(tx)` makes its statements in a fresh transaction and
// returns false when one of them failed. A unit that failed after the server
// reported a conflict (at a statement or at the commit) is rolled back and
// runs once more from its start, in a new transaction; `steps` must therefore
// start from nothing each time. True when a run committed.
//
// Not every read of a unit is in its transaction. The rows a join fills or
// copies and the rows a removal deletes or clears are read inside it, locked
// (LockedRows, RemoveMembership), so a run never decides on rows another
// unit is about to commit. The other reads go through the pool on purpose
// (Query, QueryUserCount, QueryUserByGroup): they run on another connection,
// take no lock and see only committed rows, never the unit's own writes. So
// whether an account exists at all (InsertRole) and which accounts a role
// has (DeleteRole) are judged on what was committed before the unit; an
// account listed twice is remembered in `joined` (InsertRole) because the
// pool cannot see the row the unit just inserted; and the count DeleteRole
// prints for a member is its committed one. The pool keeps connections
// beyond its transaction limit for these reads (Limits::max_transactions).
template <class Steps>
bool RunUnit(Steps steps) {
  for (int run = 1;; ++run) {
    auto tx = OpenUnit();
    if (!tx) return false;
    const bool failed = !steps(*tx);
    if (FinishUnit(*tx, failed)) return true;
    if (run == 2 || !tx->Conflicted()) return false;
    log::PrintLine("role unit conflicted; running it again");
  }
}

mysql::Result<std::vector<User>> LockedRows(UnitTx& tx, const std::string& accid) {
  auto rows = tx.Query(kLockAccountRows, accid);
  if (!rows) return rows.Err();
  return mysql::MapRows<User>(std::move(*rows));
}

// Makes sure the role has its `group` row. An existing row (duplicate key) is
// fine; any other error the server reports fails the unit. A failure of the
// connection is not judged here: the transaction is then aborted and its
// commit fails.
bool EnsureGroup(UnitTx& tx, const std::string& role) {
  auto inserted = tx.Exec(kInsertGroup, role);
  if (inserted || !inserted.Err().FromServer() || inserted.Err().number == kDuplicateKey) {
    return true;
  }
  log::PrintLine("向group插入报错");
  return false;
}

// Makes an account whose rows are `rows` a member of `role` with at most one
// statement, leaving it exactly one row of the role and its other rows as they
// are: nothing when a row carries the role already; else the blank row of
// lowest id takes the role; else the row of lowest id is copied under it.
// `fill_label` prints a failed fill.
bool JoinRows(UnitTx& tx, const std::vector<User>& rows, const std::string& role,
              const char* fill_label) {
  const User* blank = nullptr;
  const User* lowest = nullptr;
  for (const User& row : rows) {
    if (row.Group_name == role) return true;
    if (Blank(row.Group_name) && (!blank || row.Id < blank->Id)) blank = &row;
    if (!lowest || row.Id < lowest->Id) lowest = &row;
  }
  if (blank) {
    auto filled = tx.Exec(kFillBlank, role, blank->Id, blank->Group_name);
    if (!filled) {
      log::PrintLine(std::string(fill_label) + " " + filled.Err().Text());
      return false;
    }
    if (*filled == 0) {
      // Taken by another unit since it was read: filling it would overwrite
      // that unit's membership.
      tx.MarkConflict();
      return false;
    }
    return true;
  }
  if (!lowest) return true;
  User copy = *lowest;
  copy.Group_name = role;
  auto params = mysql::ColumnParams(copy);
  auto copied = params ? tx.Exec(CopySql(), mysql::ParamList(*params))
                       : mysql::Result<std::uint64_t>(params.Err());
  if (!copied) {
    log::PrintLine("插入重复user出错： " + copied.Err().Text());
    return false;
  }
  return true;
}

// A role name that is blank names no role (a blank group_name means "in no
// role"): the units of creation and member change refuse it before they
// start, and write nothing.
bool RefusedRoleName(const std::string& role) {
  if (!BlankText(role)) return false;
  log::PrintLine("blank role_id refused");
  return true;
}

// The failed step of a membership removal, for the caller's own line.
struct Removal {
  enum Step { kNone, kClear, kDelete } failed = kNone;
  std::string error;
};

// Ends `accid`'s membership in `role` inside `tx`: its rows of the role are
// deleted, except that an account whose every row carries the role keeps one
// of them, cleared (group_name ''), so the account itself is never removed.
// The rows are read and locked inside the transaction.
Removal RemoveMembership(UnitTx& tx, const std::string& accid, const std::string& role) {
  auto role_rows = tx.Query(kLockRoleRows, accid, role);
  if (!role_rows) return {Removal::kDelete, role_rows.Err().Text()};
  if (role_rows->rows.empty()) return {};  // not a member: nothing to write
  auto rows = tx.Query(kCountRows, accid);
  auto total = rows ? mysql::MapInt(*rows) : mysql::Result<std::int64_t>(rows.Err());
  if (!total) return {Removal::kDelete, total.Err().Text()};
  if (static_cast<std::int64_t>(role_rows->rows.size()) < *total) {
    auto deleted = tx.Exec(kDeleteRoleRows, accid, role);
    return deleted ? Removal{} : Removal{Removal::kDelete, deleted.Err().Text()};
  }
  const std::string kept = role_rows->rows.front().At(0).value_or("");
  if (auto cleared = tx.Exec(kClearRow, kept); !cleared) {
    return {Removal::kClear, cleared.Err().Text()};
  }
  if (role_rows->rows.size() > 1) {
    if (auto deleted = tx.Exec(kDeleteOtherRoleRows, accid, role, kept); !deleted) {
      return {Removal::kDelete, deleted.Err().Text()};
    }
  }
  return {};
}

}  // namespace

std::optional<std::int64_t> QueryUserCount(const std::string& accid) {
  auto count = QueryInt("select count(account_id)  from `user` where account_id=?", accid);
  if (!count) {
    log::PrintLine("查询user数量时出错 " + count.Err().Text());
    return std::nullopt;
  }
  return *count;
}

std::optional<std::vector<std::string>> QueryUserByGroup(const std::string& group_name) {
  auto ids = QueryStrings("select account_id from `user` where group_name=?", group_name);
  if (!ids) {
    log::PrintLine("根据组查询用户失败");
    return std::nullopt;
  }
  return std::move(*ids);
}

Role empty2nil_role(Role u) {
  record::ForEachField<Role>([&](const auto& f) {
    auto& field = u.*(f.member);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>,
                                 std::optional<std::string>>) {
      if (!field) field = std::string();
    }
  });
  return u;
}

void QuerySingleRole(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.Var("id"));
  Role role;
  std::vector<Account_id22> members;
  auto found = QueryRows<Account_id22>("select account_id  from user where group_name=?", name);
  if (!found) {
    log::PrintLine("query user:group failed,err:" + found.Err().Text());
    members.push_back({""});
  } else {
    members = std::move(*found);
    auto read = QueryRow<Role>(kSelectGroup, name);
    if (read) {
      role = std::move(*read);
    } else {
      log::PrintLine("query  table group xxx,err:" + read.Err().Text());
      members.push_back({""});
    }
  }
  role = empty2nil_role(std::move(role));
  role.Accounts = std::move(members);
  w.Write(json::Write(SingleRoleSendMsgFmt{std::move(role)}));
}

void QueryMutiRole(http::ResponseWriter& w, http::Request&) {
  auto names = QueryStrings("select name from `group` ");
  if (!names) {
    log::PrintLine("query all groups error: " + names.Err().Text());
    return;
  }
  MutiRoleSendMsgFmt reply;
  for (const std::string& name : *names) {
    auto members = QueryRows<Account_id22>("select account_id from user where group_name=?", name);
    if (!members) {
      log::PrintLine("通过单个group查询 accid失败 " + members.Err().Text());
      return;
    }
    if (members->empty()) members->push_back({""});
    auto role = QueryRow<Role>(kSelectGroup, name);
    if (!role) {
      log::PrintLine("通过单个group查询group信息失败 " + role.Err().Text());
      return;
    }
    Role out = empty2nil_role(std::move(*role));
    out.Accounts = std::move(*members);
    reply.Role.push_back(std::move(out));
  }
  w.Write(json::Write(reply));
}

void InsertRole(http::ResponseWriter& w, http::Request& r) {
  RoleRecMsg request;
  if (!ReadBody(r, request)) return;
  RoleResponseMsg reply;
  for (const SingleRoleRec& role : request.Roles) {
    SingleResponse entry{"1310", role.Role_id, {}};
    if (RefusedRoleName(role.Role_id)) {
      entry.Accounts.push_back({""});
      reply.Return.push_back(std::move(entry));
      continue;
    }
    const bool ok = RunUnit([&](UnitTx& tx) {
      entry.Accounts.clear();
      // Accounts that have their row of the role in this unit: listed again,
      // they are reported without a second read.
      std::set<std::string> joined;
      bool failed = !EnsureGroup(tx, role.Role_id);
      for (const Account_id& account : role.Accounts) {
        if (joined.contains(account.Accid)) {  // listed again: nothing to write
          log::PrintLine("插入的accid已经存在");
          entry.Accounts.push_back({account.Accid});
          continue;
        }
        if (!Query(account.Accid)) {
          entry.Accounts.push_back({account.Accid});
          if (!tx.Exec(kInsertFresh, account.Accid, role.Role_id)) {
            log::PrintLine("插入新的user出错");
            failed = true;
          } else {
            joined.insert(account.Accid);
          }
          continue;
        }
        log::PrintLine("插入的accid已经存在");
        auto rows = LockedRows(tx, account.Accid);
        if (!rows) {
          log::PrintLine("查询所有信息失败: " + rows.Err().Text());
          failed = true;
        }
        if (!rows || rows->empty()) continue;  // nothing written, not listed
        if (JoinRows(tx, *rows, role.Role_id, "更新空的role_id出错：")) {
          joined.insert(account.Accid);
        } else {
          failed = true;
        }
        entry.Accounts.push_back({account.Accid});
      }
      return !failed;
    });
    if (ok) entry.Code_number = "1309";
    if (entry.Code_number == "1310" && entry.Accounts.empty()) entry.Accounts.push_back({""});
    reply.Return.push_back(std::move(entry));
  }
  w.Write(json::Write(reply));
}

void UpdateRole(http::ResponseWriter& w, http::Request& r) {
  RoleRecMsg request;
  if (!ReadBody(r, request)) return;
  enum : std::size_t { kDone, kFailed };
  ResultGroups<DeleteRet, sinRoleId, 2> results({"1313", "1314"});
  for (const SingleRoleRec& role : request.Roles) {
    if (!role.Accounts.empty() && RefusedRoleName(role.Role_id)) {
      for (const Account_id& account : role.Accounts) results.Add(kFailed, account.Accid);
      continue;
    }
    for (const Account_id& account : role.Accounts) {
      const std::string& accid = account.Accid;
      const bool ok = RunUnit([&](UnitTx& tx) {
        log::PrintLine("optype是 " + log::Printable(account.Operation_type));
        bool failed = !EnsureGroup(tx, role.Role_id);
        if (account.Operation_type == "0") {
          log::PrintLine("进入0");
          auto rows = LockedRows(tx, accid);
          if (!rows) {
            log::PrintLine("查询所有信息失败: " + rows.Err().Text());
            failed = true;
          }
          if (!rows || rows->empty()) {
            if (auto inserted = tx.Exec(kInsertFresh, accid, role.Role_id); !inserted) {
              log::PrintLine("进行更新role是，插入新accid失败： " + inserted.Err().Text());
              failed = true;
            }
          } else if (!JoinRows(tx, *rows, role.Role_id, "update role:更新空的role_id出错：")) {
            failed = true;
          }
        } else if (!QueryUserCount(accid)) {
          failed = true;  // no membership statement runs
        } else if (Removal removal = RemoveMembership(tx, accid, role.Role_id);
                   removal.failed != Removal::kNone) {
          log::PrintLine((removal.failed == Removal::kClear
                              ? "update role:修改唯一user的group_name失败: "
                              : "update role:删除多个user的group_name失败: ") +
                         removal.error);
          failed = true;
        }
        return !failed;
      });
      results.Add(ok ? kDone : kFailed, accid);
    }
  }
  w.Write(json::Write(std::move(results).Reply()));
}

void DeleteRole(http::ResponseWriter& w, http::Request& r) {
  RoleRecMsg request;
  if (!ReadBody(r, request)) return;
  enum : std::size_t { kDeleted, kNotDeleted };
  ResultGroups<DeleteRet, sinRoleId, 2> results({"1311", "1312"});
  results.ListAlways(kDeleted);
  for (const SingleRoleRec& role : request.Roles) {
    const bool ok = RunUnit([&](UnitTx& tx) {
      bool failed = false;
      auto removed = tx.Exec(kDeleteGroup, role.Role_id);
      if (!removed) {
        failed = true;
      } else if (*removed == 0) {
        log::PrintLine("进入0值判断");
        failed = true;
      }
      if (auto members = QueryUserByGroup(role.Role_id); !members) {
        failed = true;
      } else {
        for (const std::string& accid : *members) {
          log::PrintLine("查询到的accid为 " + log::Printable(accid));
          auto count = QueryUserCount(accid);
          if (!count) {
            failed = true;
            continue;
          }
          log::PrintLine(log::Printable(accid) + "的数量是" + std::to_string(*count));
          Removal removal = RemoveMembership(tx, accid, role.Role_id);
          if (removal.failed != Removal::kNone) {
            log::PrintLine(
                (removal.failed == Removal::kClear ? "置空时出现错误： " : "删除时出现错误： ") +
                removal.error);
            failed = true;
          }
        }
      }
      return !failed;
    });
    log::PrintLine((ok ? "删除success " : "删除falied ") + log::Printable(role.Role_id));
    results.Add(ok ? kDeleted : kNotDeleted, role.Role_id);
  }
  w.Write(json::Write(std::move(results).Reply()));
}

}  // namespace zandrel::function
