#pragma once
// A group's SCIM resource, made from its role: id and displayName are the
// role name, the members are the accounts with a row of the role, and the
// version and lastModified come from those member rows. The reads of one
// group (for a reply, or before a change) and of a list's groups. For the
// group files of the SCIM service.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/http/types.h"
#include "platform/task.h"
#include "scim/engine/error.h"
#include "scim/engine/filter.h"
#include "scim/engine/projection.h"
#include "store/roles.h"

namespace zandrel::scim::service {

// What the version of a group is made from: its member rows' count, the sum
// of their ids and their latest update. Every join and removal adds, removes
// or clears a row of the role, so these change with the members.
struct MemberStamp {
  std::int64_t rows = 0;
  std::int64_t id_sum = 0;
  std::string updated;
};

// The member rows of one group: their stamp and the account ids in order.
struct GroupMembers {
  MemberStamp stamp;
  std::vector<std::string> ids;
  void Add(store::roles::MemberRow&& row);
};

// The attributes of a group a list's filter may name, as columns of `group`.
const scim::ColumnMap& GroupColumns();

// True when a reply under `projection` carries members.
bool ShowsMembers(const scim::Projection& projection);

// The group `name` with its members; `resource` is nullopt when there is
// none, `failed` when it could not be read.
struct LoadedGroup {
  bool failed = false;
  std::optional<boost::json::object> resource;
  std::vector<std::string> members;
};
Task<LoadedGroup> LoadGroup(const http::Request& r, const std::string& name);

// The group `name` about to change: 404 when there is none, 412 when its
// version does not match If-Match.
Task<scim::ScimResult<LoadedGroup>> LoadGroupForChange(const http::Request& r,
                                                       const std::string& name);

// A group resource of a request body, as the schema keeps it: 400 when it
// does not list the group schema; id, meta and schemas are dropped.
scim::ScimResult<boost::json::object> CheckedGroup(boost::json::object body);

// The resources of `groups` (rows of a list's read), with their members
// when `with_members`. Takes turns while it maps the members.
Task<mysql::Result<std::vector<boost::json::object>>> GroupResources(
    const http::Request& r, const std::vector<store::roles::GroupRow>& groups, bool with_members);

}  // namespace zandrel::scim::service
