#pragma once
// The externalIds of SCIM users and groups (stored by store/external_ids.h)
// and the check of one that a request sets. For the SCIM service's files
// only.
#include <cstddef>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "scim/engine/error.h"
#include "store/external_ids.h"

namespace zandrel::scim::service::external_ids {

using store::external_ids::Erase;
using store::external_ids::IdsWith;
using store::external_ids::kGroup;
using store::external_ids::kUser;
using store::external_ids::OfIds;
using store::external_ids::Read;
using store::external_ids::Write;

// The most characters of an externalId (the column's size).
inline constexpr std::size_t kMaxChars = 255;

// The externalId of a resource the engine has checked: nullopt when it has
// none (or an empty one); 400 invalidValue naming externalId when it is
// longer than kMaxChars characters or holds a control character.
scim::ScimResult<std::optional<std::string>> Of(const boost::json::object& resource);

}  // namespace zandrel::scim::service::external_ids
