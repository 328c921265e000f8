#include "function/user.h"

#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "function/audit.h"
#include "function/body.h"
#include "function/db.h"
#include "log/console.h"
#include "platform/json/codec.h"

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

// The accounts of one write request grouped by result: one list per result
// code, in the order the reply gives the codes; identifiers in request order.
template <std::size_t N>
class Results {
 public:
  explicit Results(std::array<const char*, N> codes) : codes_(codes) {}

  void Add(std::size_t code, const std::string& id) { lists_[code].push_back(Inner{id}); }
  bool Empty(std::size_t code) const { return lists_[code].empty(); }

  // One entry per code that has accounts.
  ReturnFormat Reply() && {
    ReturnFormat reply;
    for (std::size_t i = 0; i < N; ++i) {
      if (!lists_[i].empty()) reply.Return.push_back(SingleReturn{codes_[i], std::move(lists_[i])});
    }
    return reply;
  }

 private:
  std::array<const char*, N> codes_;
  std::array<std::vector<Inner>, N> lists_;
};

// Update and deletion report under the same three codes.
enum ChangeResult : std::size_t { kChanged, kFailed, kNotFound };
constexpr std::array<const char*, 3> kChangeCodes = {"1302", "1303", "1307"};

// The subject of an element's audit row and its identifier in the reply.
std::string IdOf(const Response& a) { return a.Account_id.value_or(""); }

std::vector<std::string> Subjects(const std::vector<Response>& accounts) {
  std::vector<std::string> out;
  out.reserve(accounts.size());
  for (const Response& a : accounts) out.push_back(IdOf(a));
  return out;
}

// True when the element names an account that exists; an element without
// "accid" never does.
bool Exists(const Response& a) {
  if (!a.Account_id) {
    log::PrintLine(std::string(" query accid: ") + kNoAccid);
    return false;
  }
  return Query(*a.Account_id);
}

// The "%+v" dump of a list of records, one line at most: records past the
// line's bound are counted, not written, so a huge request costs no huge text.
std::string DumpList(const std::vector<Response>& accounts) {
  std::string out = "[";
  std::size_t i = 0;
  for (; i < accounts.size() && out.size() < log::kLineLimit / 2; ++i) {
    if (i > 0) out += ' ';
    record::AppendText(out, accounts[i], true);
  }
  if (i < accounts.size()) out += " ...(" + std::to_string(accounts.size() - i) + " more records)";
  return out + "]";
}

}  // namespace

Response empty2nil(Response r) {
  record::ForEachField<Response>([&](const auto& f) {
    auto& field = r.*(f.member);
    if (field && field->empty()) field.reset();
  });
  return r;
}

bool Query(const std::string& accid) {
  auto row = QueryRow<Response>(SelectOneSql(), accid);
  if (!row) {
    log::PrintLine(" query accid: " + row.Err().Text());
    return false;
  }
  return true;
}

void QueryRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.Var("id"));
  auto account = QueryRow<Response>(SelectOneSql(), id);
  if (!account) {
    log::PrintLine("get failed, err:" + account.Err().Text());
    w.Write(json::Write(SingleAccount{}));
    return;
  }
  w.Write(json::Write(SingleAccount{empty2nil(std::move(*account))}));
  Log(id, http::ClientAddress(r.remote), "View", "");
}

void QueryMultiRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  auto rows = QueryRows<Response>(SelectAllSql());
  if (!rows) {
    log::PrintLine("query failed, err:" + rows.Err().Text());
    w.Write(json::Write(MutiAccount{}));
    return;
  }
  // Every row read is audited; of several rows with one identifier only the
  // first is listed, and a row without identifier is not listed at all.
  const std::vector<std::string> subjects = Subjects(*rows);
  MutiAccount reply;
  std::unordered_set<std::string> listed;
  for (Response& row : *rows) {
    if (!row.Account_id || !listed.insert(*row.Account_id).second) continue;
    reply.Accounts.push_back(empty2nil(std::move(row)));
  }
  rows->clear();
  w.Write(json::Write(reply));
  LogAll(subjects, ip, "View");
}

void InsertRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  MutiAccount request;
  if (!ReadBody(r, request)) return;
  enum : std::size_t { kInserted, kNotInserted };
  Results<2> results({"1300", "1301"});
  for (const Response& account : request.Accounts) {
    const std::string id = IdOf(account);
    mysql::Result<std::uint64_t> inserted = mysql::Error::Local(kNoAccid);
    if (account.Account_id) {
      // Prepared once per pooled connection; the statement (and its
      // connection) is given back before the next account.
      auto statement = Prepare(InsertSql());
      if (!statement) {
        log::PrintLine("用户插入准备出错");
        log::PrintLine(statement.Err().Text());
        return;
      }
      auto params = mysql::ColumnParams(account);
      inserted = params ? statement->Exec(*params) : mysql::Result<std::uint64_t>(params.Err());
    }
    if (inserted) {
      results.Add(kInserted, id);
      log::PrintLine("insert success, the id is ");
    } else {
      log::PrintLine("insert failed, err:" + inserted.Err().Text());
      log::PrintLine(inserted.Err().Text());
      results.Add(kNotInserted, id);
      log::PrintLine("insert failed, the id is");
    }
  }
  if (!results.Empty(kNotInserted)) log::PrintLine("");
  w.Write(json::Write(std::move(results).Reply()));
  LogAll(Subjects(request.Accounts), ip, "Add");
}

void UpdateRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  MutiAccount request;
  if (!ReadBody(r, request)) return;
  Results<3> results(kChangeCodes);
  for (const Response& account : request.Accounts) {
    const std::string id = IdOf(account);
    if (!Exists(account)) {
      results.Add(kNotFound, id);
      continue;
    }
    auto params = mysql::UpdateParams(account, "account_id");
    auto changed =
        params ? ExecParams(UpdateSql(), *params) : mysql::Result<std::uint64_t>(params.Err());
    bool ok = false;
    if (!changed) {
      log::PrintLine("update failed, err:" + changed.Err().Text());
    } else {
      log::PrintLine("update success, affected rows:" + std::to_string(*changed));
      if (*changed == 0) log::PrintLine("进入 0值判断");
      ok = *changed > 0;
    }
    log::PrintLine((ok ? "加入success " : "加入falied ") + log::Printable(id));
    results.Add(ok ? kChanged : kFailed, id);
  }
  w.Write(json::Write(std::move(results).Reply()));
  LogAll(Subjects(request.Accounts), ip, "Update");
}

void DeleteRowDemo(http::ResponseWriter& w, http::Request& r) {
  const std::string ip = http::ClientAddress(r.remote);
  MutiAccount request;
  if (!ReadBody(r, request)) return;
  log::PrintLine("responseArr -> " + DumpList(request.Accounts));
  Results<3> results(kChangeCodes);
  for (const Response& account : request.Accounts) {
    const std::string id = IdOf(account);
    log::PrintLine("u -> " + record::TextWithNames(account));
    if (!Exists(account)) {
      results.Add(kNotFound, id);
      continue;
    }
    auto removed = Exec(kDeleteSql, id);
    if (removed && *removed == 0) log::PrintLine("进入0值判断");
    const bool ok = removed && *removed > 0;
    log::PrintLine((ok ? "加入success " : "加入falied ") + log::Printable(id));
    results.Add(ok ? kChanged : kFailed, id);
  }
  w.Write(json::Write(std::move(results).Reply()));
  // Recorded as a deletion: the rows are gone, the audit trail says so.
  LogAll(Subjects(request.Accounts), ip, "Delete");
}

}  // namespace zandrel::function
