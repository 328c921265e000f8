#include "function/user.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>

#include "function/audit.h"
#include "function/body.h"
#include "function/result_groups.h"
#include "log/console.h"
#include "platform/json/codec.h"
#include "store/db.h"

namespace zandrel::function {
namespace {

// The account statements; their column lists come from the Response record,
// so they cannot drift from the fields bound to them.
const std::string& SelectAllSql() {
  static const std::string sql = "select " + mysql::ColumnList<Response>() + " from user";
  return sql;
}
const std::string& SelectOneSql() {
  static const std::string sql = SelectAllSql() + " where account_id=?";
  return sql;
}
const std::string& InsertSql() {
  static const std::string sql = mysql::InsertSql<Response>("user");
  return sql;
}
const std::string& UpdateSql() {
  static const std::string sql = mysql::UpdateSql<Response>("user", "account_id");
  return sql;
}
constexpr const char* kDeleteSql = "delete from user where account_id=?";

// What an element of "accounts" without "accid" prints in place of a
// database error: it is never sent to the database.
constexpr const char* kNoAccid = "account has no accid";

// The accounts of one write request grouped by result code.
template <std::size_t N>
using Results = ResultGroups<ReturnFormat, Inner, N>;

// Update and deletion report under the same three codes.
enum ChangeResult : std::size_t { kChanged, kFailed, kNotFound };
constexpr std::array<const char*, 3> kChangeCodes = {"1302", "1303", "1307"};

// The subject of an element's audit row and its identifier in the reply.
std::string IdOf(const Response& a) { return a.Account_id.value_or(""); }

// The "%+v" dump of a list of records, one line at most: records past the
// line's bound are counted, not written, so a huge request costs no huge text.
std::string DumpList(const record::PackedList<Response>& accounts) {
  std::string out = "[";
  std::size_t i = 0;
  for (; i < accounts.size() && out.size() < log::kLineLimit / 2; ++i) {
    if (i > 0) out += ' ';
    record::AppendText(out, accounts[i], true);
  }
  if (i < accounts.size()) out += " ...(" + std::to_string(accounts.size() - i) + " more records)";
  return out + "]";
}

// Creation reports under two codes.
enum InsertResult : std::size_t { kInserted, kNotInserted };

// ---- One element of a write request, inside its batch's transaction: its
// statements and printed lines; returns its result code. A statement the
// server refuses fails only its element (the transaction goes on).

void PrintInsertFailed(const Response&, const std::string& error, bool) {
  log::PrintLine("insert failed, err:" + error);
  log::PrintLine(error);
  log::PrintLine("insert failed, the id is");
}

// `sql` with `params` in `tx`, or the failure that made the parameters.
Task<mysql::Result<std::uint64_t>> ExecIn(mysql::AsyncTransaction& tx, std::string_view sql,
                                          const mysql::Result<std::vector<mysql::Param>>& params) {
  if (!params) co_return params.Err();
  co_return co_await tx.Exec(sql, *params);
}

Task<std::size_t> InsertOne(mysql::AsyncTransaction& tx, const Response& account) {
  mysql::Result<std::uint64_t> inserted = mysql::Error::Local(kNoAccid);
  if (account.Account_id) inserted = co_await ExecIn(tx, InsertSql(), mysql::ColumnParams(account));
  if (!inserted) {
    PrintInsertFailed(account, inserted.Err().Text(), true);
    co_return kNotInserted;
  }
  log::PrintLine("insert success, the id is ");
  co_return kInserted;
}

// True when the element names an account that exists, as the transaction
// sees it (its own earlier changes included); an element without "accid"
// never does. Prints " query accid: <error>" when not.
Task<bool> Found(mysql::AsyncTransaction& tx, const Response& a) {
  if (!a.Account_id) {
    log::PrintLine(std::string(" query accid: ") + kNoAccid);
    co_return false;
  }
  auto row = co_await store::QueryRow<Response>(tx, SelectOneSql(), *a.Account_id);
  if (!row) log::PrintLine(" query accid: " + row.Err().Text());
  co_return row.Ok();
}

void PrintChanged(bool ok, const Response& account) {
  log::PrintLine((ok ? "加入success " : "加入falied ") + log::Printable(IdOf(account)));
}

Task<std::size_t> UpdateOne(mysql::AsyncTransaction& tx, const Response& account) {
  if (!co_await Found(tx, account)) co_return kNotFound;
  auto changed = co_await ExecIn(tx, UpdateSql(), mysql::UpdateParams(account, "account_id"));
  bool ok = false;
  if (!changed) {
    log::PrintLine("update failed, err:" + changed.Err().Text());
  } else {
    log::PrintLine("update success, affected rows:" + std::to_string(*changed));
    if (*changed == 0) log::PrintLine("进入 0值判断");
    ok = *changed > 0;
  }
  PrintChanged(ok, account);
  co_return ok ? kChanged : kFailed;
}

void PrintUpdateFailed(const Response& account, const std::string& error, bool) {
  log::PrintLine("update failed, err:" + error);
  PrintChanged(false, account);
}

Task<std::size_t> DeleteOne(mysql::AsyncTransaction& tx, const Response& account) {
  log::PrintLine("u -> " + record::TextWithNames(account));
  if (!co_await Found(tx, account)) co_return kNotFound;
  auto removed = co_await tx.Exec(kDeleteSql, IdOf(account));
  if (removed && *removed == 0) log::PrintLine("进入0值判断");
  const bool ok = removed && *removed > 0;
  PrintChanged(ok, account);
  co_return ok ? kChanged : kFailed;
}

// The deletion prints no error of its own for a failed statement.
void PrintDeleteFailed(const Response& account, const std::string&, bool reached) {
  if (!reached) log::PrintLine("u -> " + record::TextWithNames(account));
  PrintChanged(false, account);
}

// ---- The elements of a write request in batches of kAuditBatchRows, each
// batch in one transaction together with its audit rows (one per element,
// whatever its result), stored before the commit. A crash at any moment
// therefore leaves each batch either committed with its audit rows or not
// at all. A batch that does not commit (the server aborted it, the
// connection was lost, the commit failed) fails every element of it under
// `failed_code`, printing that element's failure lines with the reason
// (unless it failed so already), and records no audit row; earlier batches
// stay committed and later ones still run.
struct Batches {
  const char* op_type;
  std::size_t failed_code;
  // Prints the failure lines of an element; `reached`: its step had run.
  void (*print_failed)(const Response&, const std::string& error, bool reached);
  // A batch whose transaction cannot begin (no database, no free
  // connection) stops the request (the caller writes no reply) when set;
  // otherwise none of its lookups can run, so, as when a lookup fails, each
  // element prints the lookup's line and is listed under `not_found_code`.
  bool stop_without_tx;
  std::size_t not_found_code;

  // `co_await begin()` gives the batch's transaction; `co_await step(tx,
  // element)` runs one element and gives its code. False when the request
  // stopped.
  template <std::size_t N, class BeginTx, class Step>
  Task<bool> Run(const record::PackedList<Response>& accounts, const std::string& ip, BeginTx begin,
                 Step step, Results<N>& results) const {
    std::vector<std::size_t> codes;
    std::vector<std::string> subjects;
    for (std::size_t first = 0; first < accounts.size(); first += kAuditBatchRows) {
      // The batch's accounts unpacked, only while the batch runs.
      const std::vector<Response> batch = accounts.Unpack(first, kAuditBatchRows);
      codes.clear();
      mysql::Result<mysql::AsyncTransaction> tx = co_await begin();
      if (!tx && stop_without_tx) co_return false;
      if (!tx) {
        for (const Response& account : batch) {
          log::PrintLine(" query accid: " + tx.Err().Text());
          results.Add(not_found_code, IdOf(account));
        }
        continue;
      }
      for (const Response& account : batch) {
        codes.push_back(co_await step(*tx, account));
        if (tx->Aborted()) break;
      }
      subjects.clear();
      for (const Response& account : batch) subjects.push_back(IdOf(account));
      mysql::Result<void> committed;
      if (tx->Aborted()) {
        committed = co_await tx->Commit();
      } else {
        committed = co_await CommitWithAudit(*tx, subjects, ip, op_type);
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const bool reached = i < codes.size();
        std::size_t code = reached ? codes[i] : failed_code;
        if (!committed && (!reached || code != failed_code)) {
          print_failed(batch[i], committed.Err().Text(), reached);
          code = failed_code;
        }
        results.Add(code, IdOf(batch[i]));
      }
    }
    co_return true;
  }
};

}  // namespace

void EmptyToNil(Response& r) {
  record::ForEachField<Response>([&](const auto& f) {
    auto& field = r.*(f.member);
    if (field && field->empty()) field.reset();
  });
}

Response empty2nil(Response r) {
  EmptyToNil(r);
  return r;
}

Task<bool> Query(const std::string& accid) {
  auto row = co_await store::QueryRow<Response>(SelectOneSql(), accid);
  if (!row) {
    log::PrintLine(" query accid: " + row.Err().Text());
    co_return false;
  }
  co_return true;
}

Task<void> QueryRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.Var("id"));
  auto account = co_await store::QueryRow<Response>(SelectOneSql(), id);
  if (!account) {
    log::PrintLine("get failed, err:" + account.Err().Text());
    w.Write(json::Write(SingleAccount{}));
    co_return;
  }
  w.Write(json::Write(SingleAccount{empty2nil(std::move(*account))}));
  co_await Log(id, http::ClientAddress(r.remote), "View", "");
}

namespace {

namespace asio = boost::asio;

// The reply to the list: the rows mapped in slices, with a pause for the
// thread's other work after each (the same request's audit inserts among
// it); of several rows with one identifier only the first is listed, and a
// row without identifier is not listed at all.
Task<mysql::Result<std::string>> ListReply(mysql::Rows rows) {
  constexpr std::size_t kSlice = 500;
  const auto executor = co_await asio::this_coro::executor;
  MutiAccount reply;
  reply.Accounts.reserve(rows.rows.size());
  std::unordered_set<std::string> listed;
  listed.reserve(rows.rows.size());
  for (std::size_t begin = 0; begin < rows.rows.size(); begin += kSlice) {
    const std::size_t end = std::min(rows.rows.size(), begin + kSlice);
    for (std::size_t i = begin; i < end; ++i) {
      Response account;
      if (auto mapped = mysql::MapRowInto(std::move(rows.rows[i]), account); !mapped) {
        co_return mapped.Err();
      }
      if (!account.Account_id || !listed.insert(*account.Account_id).second) continue;
      EmptyToNil(account);
      reply.Accounts.push_back(std::move(account));
    }
    co_await asio::post(executor, asio::use_awaitable);
  }
  rows.rows.clear();
  co_return json::Write(reply);
}

}  // namespace

Task<void> QueryMultiRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  auto rows = co_await store::Query(SelectAllSql());
  if (!rows) {
    log::PrintLine("query failed, err:" + rows.Err().Text());
    w.Write(json::Write(MutiAccount{}));
    co_return;
  }
  // Every row read is audited, the ones left out of the reply included. The
  // inserts start before the reply is made and run while it is: the reply
  // leaves once both are done.
  std::vector<std::string> subjects;
  subjects.reserve(rows->rows.size());
  constexpr std::string_view id_column = record::ColumnOf<Response>(&Response::Account_id);
  for (const mysql::Row& row : rows->rows) {
    const mysql::Value* id = row.Find(id_column);
    subjects.push_back(id && *id ? **id : std::string());
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto reply = co_await (LogAll(subjects, ip, "View") && ListReply(std::move(*rows)));
  if (!reply) {
    log::PrintLine("query failed, err:" + reply.Err().Text());
    w.Write(json::Write(MutiAccount{}));
    co_return;
  }
  w.Write(*reply);
}

// A batch's transaction with the insert prepared on its connection first; a
// batch that cannot get that far stops the request without a reply.
Task<mysql::Result<mysql::AsyncTransaction>> BeginInsert() {
  auto tx = co_await store::Begin();
  mysql::Result<void> ready = tx ? mysql::Result<void>() : tx.Err();
  if (tx) ready = co_await tx->Prepare(InsertSql());
  if (ready) co_return std::move(tx);
  log::PrintLine("用户插入准备出错");
  log::PrintLine(ready.Err().Text());
  co_return ready.Err();
}

Task<void> InsertRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  MutiAccount request;
  if (!ReadBody(r, request)) co_return;
  Results<2> results({"1300", "1301"});
  const Batches batches{"Add", kNotInserted, PrintInsertFailed, true, kNotInserted};
  if (!co_await batches.Run(request.Accounts, ip, BeginInsert, InsertOne, results)) co_return;
  if (!results.Empty(kNotInserted)) log::PrintLine("");
  w.Write(json::Write(std::move(results).Reply()));
}

Task<void> UpdateRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  MutiAccount request;
  if (!ReadBody(r, request)) co_return;
  Results<3> results(kChangeCodes);
  const Batches batches{"Update", kFailed, PrintUpdateFailed, false, kNotFound};
  co_await batches.Run(request.Accounts, ip, store::Begin, UpdateOne, results);
  w.Write(json::Write(std::move(results).Reply()));
}

Task<void> DeleteRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  MutiAccount request;
  if (!ReadBody(r, request)) co_return;
  log::PrintLine("responseArr -> " + DumpList(request.Accounts));
  Results<3> results(kChangeCodes);
  // Recorded as a deletion: the rows are gone, the audit trail says so.
  const Batches batches{"Delete", kFailed, PrintDeleteFailed, false, kNotFound};
  co_await batches.Run(request.Accounts, ip, store::Begin, DeleteOne, results);
  w.Write(json::Write(std::move(results).Reply()));
}

}  // namespace zandrel::function
