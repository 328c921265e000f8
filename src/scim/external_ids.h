#pragma once
// The externalIds of SCIM users and groups: one row of zandrel_external_id
// per resource that has one (db/scim.sql), keyed by the resource's type and
// exact id. A resource without an externalId has no row. Each call takes the
// connection its statement runs on: the transaction or role unit that writes
// or deletes the resource itself, so that the two commit or roll back
// together, or a pool for a plain read. For the scim_*.cc files only.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/mysql/async_pool.h"
#include "platform/task.h"
#include "roles/unit.h"
#include "scim/engine/error.h"

namespace zandrel::scim::service::external_ids {

inline constexpr std::string_view kUser = "User";
inline constexpr std::string_view kGroup = "Group";
// The most characters of an externalId (the column's size).
inline constexpr std::size_t kMaxChars = 255;

// The externalId of a resource the engine has checked: nullopt when it has
// none (or an empty one); 400 invalidValue naming externalId when it is
// longer than kMaxChars characters or holds a control character.
scim::ScimResult<std::optional<std::string>> Of(const boost::json::object& resource);

// The externalId of the resource `type` `id`, or nullopt when it has none.
Task<mysql::Result<std::optional<std::string>>> Read(mysql::AsyncPool& pool, std::string_view type,
                                                     const std::string& id);
Task<mysql::Result<std::optional<std::string>>> Read(mysql::AsyncTransaction& tx,
                                                     std::string_view type, const std::string& id);

// The ids of the resources of `type` whose externalId is `value` exactly,
// through the table's second key.
Task<mysql::Result<std::vector<std::string>>> IdsWith(std::string_view type,
                                                      const std::string& value);
// The externalIds of the resources `ids` of `type`, by exact id: one
// statement on the primary key.
Task<mysql::Result<std::map<std::string, std::string>>> OfIds(std::string_view type,
                                                              const std::vector<std::string>& ids);

// Sets the externalId of the resource `type` `id` to `value`; nullopt
// deletes it.
Task<mysql::Result<void>> Write(mysql::AsyncTransaction& tx, std::string_view type,
                                const std::string& id, const std::optional<std::string>& value);
Task<mysql::Result<void>> Write(roles::UnitTx& tx, std::string_view type, const std::string& id,
                                const std::optional<std::string>& value);

// Deletes the externalId of the resource `type` `id`, if it has one.
Task<mysql::Result<void>> Erase(mysql::AsyncTransaction& tx, std::string_view type,
                                const std::string& id);
Task<mysql::Result<void>> Erase(roles::UnitTx& tx, std::string_view type, const std::string& id);

}  // namespace zandrel::scim::service::external_ids
