#pragma once
// The externalIds of users and groups: one row of zandrel_external_id per
// resource that has one (db/scim.sql), keyed by the resource's type and
// exact id. A resource without an externalId has no row. Each write takes
// the connection its statement runs on: the transaction or role unit that
// writes or deletes the resource itself, so that the two commit or roll
// back together; a read takes that or a pool.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mysql/error.h"
#include "platform/task.h"

namespace zandrel::store::external_ids {

inline constexpr std::string_view kUser = "User";
inline constexpr std::string_view kGroup = "Group";

namespace detail {
inline constexpr const char* kSelectSql =
    "select external_id from zandrel_external_id where resource_type=? and resource_id=?";
inline constexpr const char* kUpsertSql =
    "insert into zandrel_external_id(resource_type,resource_id,external_id) values (?,?,?) "
    "on duplicate key update external_id=values(external_id)";
inline constexpr const char* kDeleteSql =
    "delete from zandrel_external_id where resource_type=? and resource_id=?";
}  // namespace detail

// `Sql` is a pool, a transaction or a role unit: each runs the statement on
// its own connection. Every argument of a co_await is a named value: GCC
// destroys some temporaries of a co_await expression twice.

// The externalId of the resource `type` `id`, or nullopt when it has none.
template <class Sql>
Task<mysql::Result<std::optional<std::string>>> Read(Sql& sql, std::string_view type,
                                                     const std::string& id) {
  const std::string type_text(type);
  auto rows = co_await sql.Query(detail::kSelectSql, type_text, id);
  if (!rows) co_return rows.Err();
  if (rows->rows.empty()) co_return std::optional<std::string>();
  co_return std::move(rows->rows.front()).At(0);
}

// Deletes the externalId of the resource `type` `id`, if it has one.
template <class Tx>
Task<mysql::Result<void>> Erase(Tx& tx, std::string_view type, const std::string& id) {
  const std::string type_text(type);
  auto deleted = co_await tx.Exec(detail::kDeleteSql, type_text, id);
  if (!deleted) co_return deleted.Err();
  co_return mysql::Result<void>();
}

// Sets the externalId of the resource `type` `id` to `value`; nullopt
// deletes it.
template <class Tx>
Task<mysql::Result<void>> Write(Tx& tx, std::string_view type, const std::string& id,
                                const std::optional<std::string>& value) {
  if (!value) co_return co_await Erase(tx, type, id);
  const std::string type_text(type);
  auto written = co_await tx.Exec(detail::kUpsertSql, type_text, id, *value);
  if (!written) co_return written.Err();
  co_return mysql::Result<void>();
}

// The ids of the resources of `type` whose externalId is `value` exactly,
// through the table's second key.
Task<mysql::Result<std::vector<std::string>>> IdsWith(std::string_view type,
                                                      const std::string& value);
// The externalIds of the resources `ids` of `type`, by exact id: one
// statement on the primary key.
Task<mysql::Result<std::map<std::string, std::string>>> OfIds(std::string_view type,
                                                              const std::vector<std::string>& ids);

}  // namespace zandrel::store::external_ids
