#include "function/scim_external_ids.h"

#include "function/scim_checks.h"
#include "function/scim_common.h"

namespace zandrel::function::scim_service::external_ids {
namespace {

constexpr const char* kSelectSql =
    "select external_id from zandrel_external_id where resource_type=? and resource_id=?";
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

}  // namespace zandrel::function::scim_service::external_ids
