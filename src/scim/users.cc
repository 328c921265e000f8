// Users: every `user` row of one account_id, seen as one resource (the
// mapping is user_resource.h's). A write changes every row of the account,
// in one transaction with its audit row, as the account routes do.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "function/login.h"
#include "log/console.h"
#include "platform/crypto.h"
#include "scim/active.h"
#include "scim/checks.h"
#include "scim/engine/patch.h"
#include "scim/external_ids.h"
#include "scim/pages.h"
#include "scim/request.h"
#include "scim/routes.h"
#include "scim/user_resource.h"
#include "store/accounts.h"
#include "store/audit.h"
#include "store/db.h"

namespace zandrel::scim::service {

namespace {

namespace json = boost::json;
namespace accounts = store::accounts;
using accounts::User;
using scim::Error;
using scim::ScimResult;

// The hash of the password a write sets, made on the hash threads; nullopt when
// it sets none. An empty hash is an error.
Task<ScimResult<std::optional<std::string>>> HashOf(const std::optional<std::string>& password) {
  if (!password) co_return std::optional<std::string>();
  std::string hashed =
      co_await function::HashThreads().Run([&] { return crypto::Sha512Crypt(*password); });
  if (hashed.empty()) co_return scim::BadRequest(scim::kInvalidValue, "password cannot be stored");
  co_return std::optional<std::string>(std::move(hashed));
}

// The resource of account `id` as `tx` sees it: its rows, read (and locked
// when `lock`), and its externalId. nullopt when it has no rows; an error
// when a read failed.
Task<mysql::Result<std::optional<json::object>>> ReadResource(const http::Request& r,
                                                              mysql::AsyncTransaction& tx,
                                                              const std::string& id, bool lock) {
  auto rows = co_await accounts::Rows(tx, id, lock);
  if (!rows) co_return rows.Err();
  if (rows->empty()) co_return std::optional<json::object>();
  auto external_id = co_await external_ids::Read(tx, external_ids::kUser, id);
  if (!external_id) co_return external_id.Err();
  co_return UserResource(r, *rows, *external_id);
}

// An account locked for a change: its transaction, its rows and the
// resource they make. A missing account is 404; a version that does not
// match If-Match is 412.
struct Locked {
  mysql::AsyncTransaction tx;
  json::object resource;
};

Task<ScimResult<Locked>> Lock(const http::Request& r, const std::string& id) {
  auto tx = co_await store::Begin();
  if (!tx) co_return StoreFailure("no transaction: " + tx.Err().Text());
  auto resource = co_await ReadResource(r, *tx, id, true);
  if (!resource) co_return StoreFailure("the account could not be read");
  if (!*resource) co_return NotFound("User", id);
  if (auto refused = CheckIfMatch(r, (*resource)->at("meta").at("version").as_string().c_str())) {
    co_return *refused;
  }
  co_return Locked{std::move(*tx), std::move(**resource)};
}

// Writes `values` onto every row of the account (with the password's hash
// and the active text when they are given) and its externalId, in `tx`.
Task<ScimResult<void>> WriteRows(mysql::AsyncTransaction& tx, const UserValues& values) {
  auto hashed = co_await HashOf(values.password);
  if (!hashed) co_return hashed.Err();
  const std::string& id = values.profile.Account_id;
  auto external_id = co_await external_ids::Write(tx, external_ids::kUser, id, values.external_id);
  if (!external_id) {
    co_return StoreFailure("externalId could not be stored: " + external_id.Err().Text());
  }
  auto updated = co_await accounts::UpdateProfile(tx, values.profile);
  if (!updated) co_return StoreFailure("the account could not be updated: " + updated.Err().Text());
  if (*hashed) {
    auto set = co_await accounts::SetText(tx, id, &User::Password_sha512, **hashed);
    if (!set) co_return StoreFailure("the password could not be stored: " + set.Err().Text());
  }
  if (values.active) {
    const auto column = Active();
    auto set = co_await accounts::SetText(tx, id, column->member, column->Text(*values.active));
    if (!set) co_return StoreFailure("active could not be stored: " + set.Err().Text());
  }
  co_return ScimResult<void>();
}

// Commits `tx` with the audit row of `op_type` and replies with `rows`.
Task<void> Finish(http::ResponseWriter& w, http::Request& r, mysql::AsyncTransaction& tx,
                  const std::string& id, const char* op_type, int status) {
  auto read = co_await ReadResource(r, tx, id, false);
  if (!read || !*read) {
    WriteError(w, StoreFailure("the account could not be read back"));
    co_return;
  }
  const json::object& resource = **read;
  const std::vector<std::string> subjects{id};
  const std::string ip = http::ClientAddress(r.remote);
  auto committed = co_await store::audit::CommitWithAudit(tx, subjects, ip, op_type);
  store::NoteResourceChange();
  if (!committed) {
    WriteError(w, StoreFailure("the change could not be committed: " + committed.Err().Text()));
    co_return;
  }
  auto projection = ReadProjection(r);
  WriteResource(w, status, resource, projection ? *projection : scim::Projection{}, UserSchema());
}

// Stores `values` (from a PUT or PATCH of account `id`) in the locked
// account and replies with the account as it is then.
Task<void> Update(http::ResponseWriter& w, http::Request& r, Locked& locked, const std::string& id,
                  const ScimResult<UserValues>& values) {
  if (!values) co_return WriteError(w, values.Err());
  if (values->profile.Account_id != id) {
    co_return WriteError(w, ScimError(400, scim::kMutability, "userName cannot change"));
  }
  auto written = co_await WriteRows(locked.tx, *values);
  if (!written) co_return WriteError(w, written.Err());
  co_await Finish(w, r, locked.tx, id, "Update", 200);
}

// Stores a new account of `values` (with the password's hash `hashed`) and
// its externalId in `tx`: 409 when its id is taken.
Task<ScimResult<void>> Create(mysql::AsyncTransaction& tx, const UserValues& values,
                              const std::optional<std::string>& hashed) {
  const std::string& id = values.profile.Account_id;
  // The account routes' creation lock of the id first: a creation of the
  // same account there commits before the check below reads, or waits.
  const std::vector<std::string> creating{id};
  auto locked = co_await accounts::CreationLocks(tx, creating);
  if (!locked) co_return StoreFailure("the account could not be created: " + locked.Err().Text());
  auto taken = co_await accounts::TakenBy(tx, id);
  if (!taken) co_return StoreFailure("the account could not be read");
  if (*taken) {
    co_return ScimError(409, "uniqueness", "userName is taken by " + log::Printable(**taken));
  }
  const auto column = Active();
  auto inserted = co_await accounts::Insert(tx, values.profile, hashed, column->member,
                                            column->Text(values.active.value_or(true)));
  if (!inserted) co_return StoreFailure("the account could not be stored");
  // Also drops an externalId left by an account of this id that was deleted
  // outside this service.
  auto external_id = co_await external_ids::Write(tx, external_ids::kUser, id, values.external_id);
  if (!external_id) co_return StoreFailure("externalId could not be stored");
  co_return ScimResult<void>();
}

// Groups rows by account (first appearance order), lowest id first.
std::vector<std::vector<User>> ByAccount(std::vector<User> rows) {
  std::vector<std::vector<User>> out;
  std::unordered_map<std::string, std::size_t> index;
  for (User& row : rows) {
    if (!row.Account_id) continue;
    auto [it, fresh] = index.emplace(*row.Account_id, out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(std::move(row));
  }
  return out;
}

// ---- Lists. A position of a page is an account id as the column's
// collation sees it: `distinct account_id` over its index gives one value
// for ids that differ only in letter case or trailing blanks, and
// `account_id in (...)` takes the rows of all of them. ByAccount tells those
// accounts apart again by their exact bytes, so each comes once, with its
// own rows, on the same page; together they take one position in
// startIndex and totalResults (a page may then hold more than `count`).
// Only rows written around the agent's own uniqueness check hold such ids.
// A filter the database cannot answer whole is read in chunks of ids, and
// there each account is a position of its own.

// An account of a page: its rows (lowest id first) and its resource.
struct Account {
  std::vector<User> rows;
  json::object resource;
};

// The accounts whose ids the collation puts in `ids` and whose rows meet
// `where`'s conditions, with all their rows and their externalIds, in the
// order of the ids.
Task<mysql::Result<std::vector<Account>>> ReadAccounts(const http::Request& r,
                                                       const std::vector<std::string>& ids,
                                                       const ListWhere& where) {
  std::vector<Account> out;
  if (ids.empty()) co_return out;
  auto rows = co_await accounts::RowsOfIds(ids, where);
  if (!rows) co_return rows.Err();
  std::vector<std::vector<User>> accounts = ByAccount(std::move(*rows));
  std::vector<std::string> exact;
  for (const auto& account : accounts) exact.push_back(*account.front().Account_id);
  auto external = co_await external_ids::OfIds(external_ids::kUser, exact);
  if (!external) co_return external.Err();
  for (std::vector<User>& account : accounts) {
    const auto found = external->find(*account.front().Account_id);
    std::optional<std::string> external_id;
    if (found != external->end()) external_id = found->second;
    json::object resource = UserResource(r, account, external_id);
    out.push_back(Account{std::move(account), std::move(resource)});
  }
  co_return out;
}

// The account ids that `ids_sql` reads, in its order, and those accounts.
struct IdsAndAccounts {
  std::vector<std::string> ids;
  std::vector<Account> accounts;
};
Task<mysql::Result<IdsAndAccounts>> AccountsOf(const http::Request& r, const Statement& ids_sql,
                                               const ListWhere& where) {
  auto read = co_await QueryList(ids_sql.sql, ids_sql.params);
  if (!read) co_return read.Err();
  auto ids = mysql::MapStrings(*read);
  if (!ids) co_return ids.Err();
  auto accounts = co_await ReadAccounts(r, *ids, where);
  if (!accounts) co_return accounts.Err();
  co_return IdsAndAccounts{std::move(*ids), std::move(*accounts)};
}

// The accounts of a page whose filter the database answers whole: the
// page's ids by their index (after the mark's id `after`, or at the
// offset), then their rows.
Task<mysql::Result<PageRead<Account>>> PageAccounts(const http::Request& r, const ListQuery& query,
                                                    const ListWhere& where,
                                                    const std::optional<std::string>& after) {
  const store::pages::List& ids = accounts::Ids();
  const Statement page =
      PageOf(ids.select, ids.column, after, accounts::Matching(where.sql), where, query);
  auto read = co_await AccountsOf(r, page, where);
  if (!read) co_return read.Err();
  PageRead<Account> out{std::move(read->accounts), read->ids.size(), std::nullopt};
  if (!read->ids.empty()) out.last = std::move(read->ids.back());
  co_return out;
}

// A page whose filter the database answers whole, with totalResults from
// a count over the index. count(distinct) leaves NULL out by itself; "is not
// null" would cost it the loose scan of the index.
Task<mysql::Result<Page<Account>>> SqlPage(const http::Request& r, const ListQuery& query,
                                           const ListWhere& where) {
  const Statement count = accounts::Count(where);
  co_return co_await CountAndRead<Account>(query, ConditionsOf("User", where), count,
                                           [&](const std::optional<std::string>& after) {
                                             return PageAccounts(r, query, where, after);
                                           });
}

// The next kChunk accounts of a scan, those the filter's SQL conditions let
// through, after the id `after`.
Task<mysql::Result<Chunk<Account>>> NextAccounts(const http::Request& r, const ListWhere& where,
                                                 const std::optional<std::string>& after) {
  const store::pages::List& ids = accounts::Ids();
  const Statement chunk =
      ChunkOf(ids.select, ids.column, after, accounts::Matching(where.sql), where);
  auto read = co_await AccountsOf(r, chunk, where);
  if (!read) co_return read.Err();
  Chunk<Account> out{std::move(read->accounts), std::nullopt};
  if (static_cast<std::int64_t>(read->ids.size()) == kChunk) out.last = read->ids.back();
  co_return out;
}

Task<mysql::Result<Page<Account>>> ReadPage(const http::Request& r, const ListQuery& query,
                                            const ListWhere& where) {
  if (where.none) co_return Page<Account>{};
  if (!where.in_memory) co_return co_await SqlPage(r, query, where);
  co_return co_await Scan<Account>(
      query, UserSchema(),
      [&](const std::optional<std::string>& after) { return NextAccounts(r, where, after); },
      [](const Account& a) -> const json::object& { return a.resource; });
}

}  // namespace

Task<void> GetUser(http::ResponseWriter& w, http::Request& r) {
  const auto id = RouteId(r);
  if (!id) co_return WriteError(w, id.Err());
  auto projection = ReadProjection(r);
  if (!projection) co_return WriteError(w, projection.Err());
  auto rows = co_await accounts::Rows(*id);
  if (!rows) co_return WriteError(w, StoreFailure("the account could not be read"));
  if (rows->empty()) co_return WriteError(w, NotFound("User", *id));
  auto pool = co_await store::LocalPool();
  if (!pool) co_return WriteError(w, StoreFailure("the account could not be read"));
  auto external_id = co_await external_ids::Read(**pool, external_ids::kUser, *id);
  if (!external_id) co_return WriteError(w, StoreFailure("the account could not be read"));
  WriteResource(w, 200, UserResource(r, *rows, *external_id), *projection, UserSchema());
  const std::string ip = http::ClientAddress(r.remote);
  co_await store::audit::Log(rows->front().Account_id.value_or(*id), ip, "View", "");
}

Task<void> ListUsers(http::ResponseWriter& w, http::Request& r) {
  auto query = ReadListQuery(r, UserSchema());
  if (!query) co_return WriteError(w, query.Err());
  auto where = co_await FilterWhere(query->filter, UserColumns(), "User", "account_id", UserTerm);
  if (!where) co_return WriteError(w, StoreFailure("the accounts could not be read"));
  auto page = co_await ReadPage(r, *query, *where);
  if (!page) co_return WriteError(w, StoreFailure("the accounts could not be read"));
  json::array resources;
  std::vector<std::string> subjects;
  for (const Account& account : page->items) {
    for (std::size_t i = 0; i < account.rows.size(); ++i) {
      subjects.push_back(account.rows.front().Account_id.value_or(""));
    }
    resources.push_back(scim::Project(account.resource, query->projection, UserSchema()));
  }
  WriteScimJson(w, 200, ListResponse(page->total, query->start_index, std::move(resources)));
  const std::string ip = http::ClientAddress(r.remote);
  co_await store::audit::LogAll(subjects, ip, "View");
}

Task<void> CreateUser(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  auto resource = CheckedUser(std::move(*body), json::object{});
  if (!resource) co_return WriteError(w, resource.Err());
  auto values = ValuesOfUser(*resource);
  if (!values) co_return WriteError(w, values.Err());
  auto hashed = co_await HashOf(values->password);
  if (!hashed) co_return WriteError(w, hashed.Err());
  auto tx = co_await store::Begin();
  if (!tx) co_return WriteError(w, StoreFailure("no transaction: " + tx.Err().Text()));
  auto created = co_await Create(*tx, *values, *hashed);
  if (!created) co_return WriteError(w, created.Err());
  co_await Finish(w, r, *tx, values->profile.Account_id, "Add", 201);
}

Task<void> ReplaceUser(http::ResponseWriter& w, http::Request& r) {
  const auto route_id = RouteId(r);
  if (!route_id) co_return WriteError(w, route_id.Err());
  const std::string& id = *route_id;
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  auto resource = CheckedUser(std::move(*body), json::object{});
  if (!resource) co_return WriteError(w, resource.Err());
  const auto values = ValuesOfUser(*resource);
  if (!values) co_return WriteError(w, values.Err());
  auto locked = co_await Lock(r, id);
  if (!locked) co_return WriteError(w, locked.Err());
  co_await Update(w, r, *locked, id, values);
}

Task<void> PatchUser(http::ResponseWriter& w, http::Request& r) {
  const auto route_id = RouteId(r);
  if (!route_id) co_return WriteError(w, route_id.Err());
  const std::string& id = *route_id;
  auto body = ReadValue(r);
  if (!body) co_return WriteError(w, body.Err());
  auto ops = scim::ParsePatch(*body);
  if (!ops) co_return WriteError(w, ops.Err());
  auto locked = co_await Lock(r, id);
  if (!locked) co_return WriteError(w, locked.Err());
  json::object& resource = locked->resource;
  resource.erase("meta");
  const json::value was_active = resource.at("active");
  if (auto applied = scim::Apply(resource, *ops, UserSchema()); !applied) {
    co_return WriteError(w, applied.Err());
  }
  auto values = ValuesOfUser(resource);
  // The column is written only when the operations change `active`: a text
  // that reads as active (NULL, another text) stays as it is.
  if (values && values->active && json::value(*values->active) == was_active) {
    values->active.reset();
  }
  co_await Update(w, r, *locked, id, values);
}

Task<void> DeleteUser(http::ResponseWriter& w, http::Request& r) {
  const auto route_id = RouteId(r);
  if (!route_id) co_return WriteError(w, route_id.Err());
  const std::string& id = *route_id;
  auto locked = co_await Lock(r, id);
  if (!locked) co_return WriteError(w, locked.Err());
  auto removed = co_await accounts::Erase(locked->tx, id);
  if (!removed) co_return WriteError(w, StoreFailure("the account could not be deleted"));
  auto external_id = co_await external_ids::Erase(locked->tx, external_ids::kUser, id);
  if (!external_id) co_return WriteError(w, StoreFailure("the account could not be deleted"));
  const std::vector<std::string> subjects{std::string(locked->resource.at("id").as_string())};
  const std::string ip = http::ClientAddress(r.remote);
  auto committed = co_await store::audit::CommitWithAudit(locked->tx, subjects, ip, "Delete");
  store::NoteResourceChange();
  if (!committed) co_return WriteError(w, StoreFailure("the deletion could not be committed"));
  w.WriteHeader(204);
}

}  // namespace zandrel::scim::service
