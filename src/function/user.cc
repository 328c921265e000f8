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

#include "function/account_batches.h"
#include "function/body.h"
#include "function/result_groups.h"
#include "log/console.h"
#include "platform/json/codec.h"
#include "store/audit.h"
#include "store/db.h"
#include "store/list_marks.h"

namespace zandrel::function {
namespace {

namespace accounts = store::accounts;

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

using batches::Lines;

// What a creation prints in place of a database error when the account
// exists already; nothing is written.
constexpr const char* kExists = "the account exists already";

// ---- One element of a write request, inside its batch's transaction: its
// statements and lines; returns its result code. A statement the server
// refuses fails only its element (the transaction goes on).

void InsertFailed(const Response&, const std::string& error, Lines& lines) {
  lines.push_back("insert failed, err:" + error);
  lines.push_back(error);
  lines.push_back("insert failed, the id is");
}

std::size_t InsertWithoutTx(const Response& account, const std::string& error, Lines& lines) {
  InsertFailed(account, account.Account_id ? error : kNoAccid, lines);
  return kNotInserted;
}

Task<std::size_t> InsertOne(mysql::AsyncTransaction& tx, const Response& account, Lines& lines) {
  mysql::Result<std::uint64_t> inserted = mysql::Error::Local(kNoAccid);
  if (account.Account_id) inserted = co_await accounts::InsertNew(tx, account);
  if (inserted && *inserted == 0) inserted = mysql::Error::Local(kExists);
  if (!inserted) {
    InsertFailed(account, inserted.Err().Text(), lines);
    co_return kNotInserted;
  }
  lines.push_back("insert success, the id is ");
  co_return kInserted;
}

void PrintChanged(bool ok, const Response& account, Lines& lines) {
  lines.push_back((ok ? "加入success " : "加入falied ") + log::Printable(IdOf(account)));
}

// An element whose lookup could not run (`error`): failed, with the lookup's
// line. One without "accid" needs no lookup: it names no account.
std::size_t LookupFailed(const Response& account, const std::string& error, Lines& lines) {
  if (!account.Account_id) {
    lines.push_back(std::string(" query accid: ") + kNoAccid);
    return kNotFound;
  }
  lines.push_back(" query accid: " + error);
  PrintChanged(false, account, lines);
  return kFailed;
}

// The lookup of an update or deletion, as the transaction sees it: what is
// committed when it runs, and the transaction's own changes. kNotFound only
// when it ran and found no row; a lookup that failed is kFailed (with its
// line), since the account may well exist. kChanged: found.
Task<std::size_t> Find(mysql::AsyncTransaction& tx, const Response& a, Lines& lines) {
  if (!a.Account_id) co_return LookupFailed(a, kNoAccid, lines);
  auto row = co_await accounts::Find<Response>(tx, *a.Account_id);
  if (row) co_return kChanged;
  if (!row.Err().IsNoRows()) co_return LookupFailed(a, row.Err().Text(), lines);
  lines.push_back(" query accid: " + row.Err().Text());
  co_return kNotFound;
}

Task<std::size_t> UpdateOne(mysql::AsyncTransaction& tx, const Response& account, Lines& lines) {
  if (const std::size_t found = co_await Find(tx, account, lines); found != kChanged) {
    co_return found;
  }
  auto changed = co_await accounts::Update(tx, account);
  bool ok = false;
  if (!changed) {
    lines.push_back("update failed, err:" + changed.Err().Text());
  } else {
    lines.push_back("update success, affected rows:" + std::to_string(*changed));
    if (*changed == 0) lines.push_back("进入 0值判断");
    ok = *changed > 0;
  }
  PrintChanged(ok, account, lines);
  co_return ok ? kChanged : kFailed;
}

void UpdateFailed(const Response& account, const std::string& error, Lines& lines) {
  lines.push_back("update failed, err:" + error);
  PrintChanged(false, account, lines);
}

std::string DumpLine(const Response& account) { return "u -> " + record::TextWithNames(account); }

Task<std::size_t> DeleteOne(mysql::AsyncTransaction& tx, const Response& account, Lines& lines) {
  lines.push_back(DumpLine(account));
  if (const std::size_t found = co_await Find(tx, account, lines); found != kChanged) {
    co_return found;
  }
  auto removed = co_await accounts::Delete(tx, IdOf(account));
  if (removed && *removed == 0) lines.push_back("进入0值判断");
  const bool ok = removed && *removed > 0;
  PrintChanged(ok, account, lines);
  co_return ok ? kChanged : kFailed;
}

// The deletion prints no error of its own for a failed statement.
void DeleteFailed(const Response& account, const std::string&, Lines& lines) {
  lines.push_back(DumpLine(account));
  PrintChanged(false, account, lines);
}

std::size_t DeleteWithoutTx(const Response& account, const std::string& error, Lines& lines) {
  lines.push_back(DumpLine(account));
  return LookupFailed(account, error, lines);
}

// ---- The transaction of a batch. Every account write runs at READ
// COMMITTED, so each lookup sees what is committed when it runs, not what
// was committed when the batch's first read ran.

Task<mysql::Result<mysql::AsyncTransaction>> BeginBatch() {
  co_return co_await store::Begin(mysql::Isolation::kReadCommitted);
}

Task<mysql::Result<void>> NoPrelude(mysql::AsyncTransaction&, const std::vector<std::string>&) {
  co_return mysql::Result<void>();
}

// A creation batch's transaction, with the insert prepared on its
// connection: a first batch that cannot get that far stops the request
// without a reply.
Task<mysql::Result<mysql::AsyncTransaction>> BeginInsert() {
  auto tx = co_await store::Begin(mysql::Isolation::kReadCommitted);
  if (!tx) co_return tx.Err();
  if (auto prepared = co_await accounts::PrepareInsertNew<Response>(*tx); !prepared) {
    co_return prepared.Err();
  }
  co_return std::move(tx);
}

const batches::Route kCreate{"Add", kNotInserted, InsertFailed, InsertWithoutTx, true};
const batches::Route kUpdate{"Update", kFailed, UpdateFailed, LookupFailed, false};
// Recorded as a deletion: the rows are gone, the audit trail says so.
const batches::Route kDelete{"Delete", kFailed, DeleteFailed, DeleteWithoutTx, false};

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
  auto row = co_await accounts::Find<Response>(accid);
  if (!row) {
    log::PrintLine(" query accid: " + row.Err().Text());
    co_return false;
  }
  co_return true;
}

Task<void> QueryRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.Var("id"));
  auto account = co_await accounts::Find<Response>(id);
  if (!account) {
    log::PrintLine("get failed, err:" + account.Err().Text());
    w.Write(json::Write(SingleAccount{}));
    co_return;
  }
  w.Write(json::Write(SingleAccount{empty2nil(std::move(*account))}));
  co_await store::audit::Log(id, http::ClientAddress(r.remote), "View", "");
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
  auto rows = co_await accounts::ReadAll<Response>();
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
  auto reply = co_await (store::audit::LogAll(subjects, ip, "View") && ListReply(std::move(*rows)));
  if (!reply) {
    log::PrintLine("query failed, err:" + reply.Err().Text());
    w.Write(json::Write(MutiAccount{}));
    co_return;
  }
  w.Write(*reply);
}

Task<void> InsertRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  MutiAccount request;
  if (!ReadBody(r, request)) co_return;
  Results<2> results({"1300", "1301"});
  batches::Runner run(kCreate, request.Accounts, ip, BeginInsert, accounts::CreationLocks,
                      InsertOne);
  const bool ran = co_await run.Run(results);
  store::NoteResourceChange();
  if (!ran) co_return;
  if (!results.Empty(kNotInserted)) log::PrintLine("");
  w.Write(json::Write(std::move(results).Reply()));
}

Task<void> UpdateRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  MutiAccount request;
  if (!ReadBody(r, request)) co_return;
  Results<3> results(kChangeCodes);
  batches::Runner run(kUpdate, request.Accounts, ip, BeginBatch, NoPrelude, UpdateOne);
  co_await run.Run(results);
  store::NoteResourceChange();
  w.Write(json::Write(std::move(results).Reply()));
}

Task<void> DeleteRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  MutiAccount request;
  if (!ReadBody(r, request)) co_return;
  log::PrintLine("responseArr -> " + DumpList(request.Accounts));
  Results<3> results(kChangeCodes);
  batches::Runner run(kDelete, request.Accounts, ip, BeginBatch, NoPrelude, DeleteOne);
  co_await run.Run(results);
  store::NoteResourceChange();
  w.Write(json::Write(std::move(results).Reply()));
}

}  // namespace zandrel::function
