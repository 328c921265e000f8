#pragma once
// What the list handlers of users and groups share: the part of a filter
// that the database answers, the externalIds of a page's resources, and the
// size of the reads that go through every resource when the database cannot
// answer the whole filter. For the scim_*.cc files only.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mysql/error.h"
#include "platform/mysql/pool.h"
#include "platform/scim/filter.h"
#include "platform/task.h"

namespace zandrel::function::scim_service {

// A list's filter as conditions on the rows of a table. Each top-level "and"
// term (or the whole filter) that scim::ToSql translates, or that is
// `externalId eq "x"`, is a condition; any other term leaves `in_memory`
// set, and then scim::Matches decides on each resource the conditions let
// through.
struct ListWhere {
  std::string sql;                   // the conditions joined by "and"; empty: none
  std::vector<mysql::Param> params;  // in the order of sql's "?"
  bool in_memory = false;
  bool none = false;  // an externalId that no resource has: nothing matches

  // " and (sql)", or empty without conditions: to follow a "where".
  std::string And() const;
};

// `id_column` is the column that holds the resources' ids (account_id,
// name); `resource_type` their type in zandrel_external_id. An externalId
// term is read from that table first (by its index) and becomes the ids
// that have it, each compared by its exact bytes.
Task<mysql::Result<ListWhere>> FilterWhere(const std::optional<scim::Filter>& filter,
                                           const scim::ColumnMap& columns,
                                           std::string_view resource_type,
                                           std::string_view id_column);

// The rows of `sql` with the parameters `params`, on this thread's pool.
Task<mysql::Result<mysql::Rows>> QueryList(std::string_view sql,
                                           const std::vector<mysql::Param>& params);

// "?,?,...,?": `n` parameters for "in (...)", n > 0.
std::string Placeholders(std::size_t n);

// The externalIds of the resources `ids` of `resource_type`, by exact id.
// One statement on the table's primary key.
Task<mysql::Result<std::map<std::string, std::string>>> ExternalIds(
    std::string_view resource_type, const std::vector<std::string>& ids);

// Resources read at once when the list goes through all of them (a filter
// the database cannot answer): memory stays bounded by this many.
inline constexpr std::int64_t kChunk = 500;

}  // namespace zandrel::function::scim_service
