#pragma once
// The externalIds of SCIM users and groups: one row of zandrel_external_id
// per resource that has one (db/scim.sql), keyed by the resource's type and
// exact id. A resource without an externalId has no row. Each call takes the
// connection its statement runs on: the transaction or role unit that writes
// or deletes the resource itself, so that the two commit or roll back
// together, or a pool for a plain read. For the scim_*.cc files only.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "function/role_unit.h"
#include "platform/mysql/async_pool.h"
#include "platform/scim/error.h"
#include "platform/task.h"

namespace zandrel::function::scim_service::external_ids {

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

}  // namespace zandrel::function::scim_service::external_ids
