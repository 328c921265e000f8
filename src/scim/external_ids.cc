#include "scim/external_ids.h"

#include "scim/checks.h"
#include "scim/pages.h"
#include "scim/request.h"
#include "store/db.h"

namespace zandrel::scim::service::external_ids {
namespace {

constexpr const char* kSelectSql =
    "select external_id from zandrel_external_id where resource_type=? and resource_id=?";
constexpr const char* kIdsWithSql =
    "select resource_id from zandrel_external_id where resource_type=? and external_id=?";
constexpr const char* kOfIdsSql =
    "select resource_id,external_id from zandrel_external_id where resource_type=? and "
    "resource_id in (";
constexpr const char* kUpsertSql =
    "insert into zandrel_external_id(resource_type,resource_id,external_id) values (?,?,?) "
    "on duplicate key update external_id=values(external_id)";
constexpr const char* kDeleteSql =
    "delete from zandrel_external_id where resource_type=? and resource_id=?";

// `Sql`: a pool, a transaction or a role unit; each runs the statement on
// its own connection. Every argument of a co_await is a named value: GCC
// destroys some temporaries of a co_await expression twice.
template <class Sql>
Task<mysql::Result<std::optional<std::string>>> ReadOn(Sql& sql, std::string_view type,
                                                       const std::string& id) {
  const std::string type_text(type);
  auto rows = co_await sql.Query(kSelectSql, type_text, id);
  if (!rows) co_return rows.Err();
  if (rows->rows.empty()) co_return std::optional<std::string>();
  co_return std::move(rows->rows.front()).At(0);
}

template <class Tx>
Task<mysql::Result<void>> EraseOn(Tx& tx, std::string_view type, const std::string& id) {
  const std::string type_text(type);
  auto deleted = co_await tx.Exec(kDeleteSql, type_text, id);
  if (!deleted) co_return deleted.Err();
  co_return mysql::Result<void>();
}

template <class Tx>
Task<mysql::Result<void>> WriteOn(Tx& tx, std::string_view type, const std::string& id,
                                  const std::optional<std::string>& value) {
  if (!value) co_return co_await EraseOn(tx, type, id);
  const std::string type_text(type);
  auto written = co_await tx.Exec(kUpsertSql, type_text, id, *value);
  if (!written) co_return written.Err();
  co_return mysql::Result<void>();
}

}  // namespace

scim::ScimResult<std::optional<std::string>> Of(const boost::json::object& resource) {
  std::optional<std::string> value = Text(scim::FindMember(resource, "externalId"));
  if (!value || value->empty()) return std::optional<std::string>();
  if (auto refused = CheckName("externalId", *value, kMaxChars)) return *refused;
  return value;
}

Task<mysql::Result<std::optional<std::string>>> Read(mysql::AsyncPool& pool, std::string_view type,
                                                     const std::string& id) {
  co_return co_await ReadOn(pool, type, id);
}
Task<mysql::Result<std::optional<std::string>>> Read(mysql::AsyncTransaction& tx,
                                                     std::string_view type, const std::string& id) {
  co_return co_await ReadOn(tx, type, id);
}
Task<mysql::Result<void>> Write(mysql::AsyncTransaction& tx, std::string_view type,
                                const std::string& id, const std::optional<std::string>& value) {
  co_return co_await WriteOn(tx, type, id, value);
}
Task<mysql::Result<void>> Write(roles::UnitTx& tx, std::string_view type, const std::string& id,
                                const std::optional<std::string>& value) {
  co_return co_await WriteOn(tx, type, id, value);
}
Task<mysql::Result<void>> Erase(mysql::AsyncTransaction& tx, std::string_view type,
                                const std::string& id) {
  co_return co_await EraseOn(tx, type, id);
}
Task<mysql::Result<void>> Erase(roles::UnitTx& tx, std::string_view type, const std::string& id) {
  co_return co_await EraseOn(tx, type, id);
}

Task<mysql::Result<std::vector<std::string>>> IdsWith(std::string_view type,
                                                      const std::string& value) {
  const std::string type_text(type);
  co_return co_await store::QueryStrings(kIdsWithSql, type_text, value);
}

Task<mysql::Result<std::map<std::string, std::string>>> OfIds(std::string_view type,
                                                              const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) co_return out;
  const std::string sql = kOfIdsSql + Placeholders(ids.size()) + ")";
  std::vector<mysql::Param> params{mysql::ToParam(type)};
  for (const std::string& id : ids) params.push_back(mysql::ToParam(id));
  auto rows = co_await QueryList(sql, params);
  if (!rows) co_return rows.Err();
  for (const auto& row : rows->rows) {
    if (row.At(0) && row.At(1)) out.emplace(*row.At(0), *row.At(1));
  }
  co_return out;
}

}  // namespace zandrel::scim::service::external_ids
