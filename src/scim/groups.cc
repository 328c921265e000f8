// Groups: roles. A group's id and displayName are the role name, its members
// the accounts with a row of the role. Writes are role units: creation, one
// unit of member changes (the fewest: only the accounts that join or leave),
// deletion; a failed unit changes nothing. The handlers; the resource is
// group_resource.h's and the writes are group_members.h's.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mysql/row_mapper.h"
#include "roles/membership.h"
#include "scim/checks.h"
#include "scim/engine/patch.h"
#include "scim/external_ids.h"
#include "scim/group_members.h"
#include "scim/group_resource.h"
#include "scim/pages.h"
#include "scim/request.h"
#include "scim/routes.h"
#include "store/roles.h"

namespace zandrel::scim::service {
namespace {

namespace json = boost::json;
using store::roles::GroupRow;

Task<void> Reply(http::ResponseWriter& w, http::Request& r, const std::string& name, int status) {
  LoadedGroup loaded = co_await LoadGroup(r, name);
  if (loaded.failed || !loaded.resource) {
    co_return WriteError(w, StoreFailure("the role could not be read back"));
  }
  auto projection = ReadProjection(r);
  WriteResource(w, status, *loaded.resource, projection ? *projection : scim::Projection{},
                GroupSchema());
}

// ---- Lists: pages of the `group` table in the order of its unique key;
// members are read only for a page's groups and only when the reply shows
// them (or the filter is matched in memory).

// The resources of a page whose filter the database answers whole, by the
// unique key: after the mark's name `after`, or at the offset.
Task<mysql::Result<PageRead<json::object>>> PageResources(const http::Request& r,
                                                          const ListQuery& query,
                                                          const ListWhere& where,
                                                          const std::optional<std::string>& after) {
  const Statement page =
      PageOf(store::roles::ListSelect(), store::roles::kListKey, after, where.And(), where, query);
  auto read = co_await QueryList(page.sql, page.params);
  if (!read) co_return read.Err();
  auto groups = mysql::MapRows<GroupRow>(std::move(*read));
  if (!groups) co_return groups.Err();
  auto resources = co_await GroupResources(r, *groups, ShowsMembers(query.projection));
  if (!resources) co_return resources.Err();
  PageRead<json::object> out{std::move(*resources), groups->size(), std::nullopt};
  if (!groups->empty()) out.last = groups->back().Name;
  co_return out;
}

// The next kChunk groups of a scan with their members, those the filter's
// SQL conditions let through, after the name `after`.
Task<mysql::Result<Chunk<json::object>>> NextGroups(const http::Request& r, const ListWhere& where,
                                                    const std::optional<std::string>& after) {
  const Statement chunk =
      ChunkOf(store::roles::ListSelect(), store::roles::kListKey, after, where.And(), where);
  auto read = co_await QueryList(chunk.sql, chunk.params);
  if (!read) co_return read.Err();
  auto groups = mysql::MapRows<GroupRow>(std::move(*read));
  if (!groups) co_return groups.Err();
  auto resources = co_await GroupResources(r, *groups, true);
  if (!resources) co_return resources.Err();
  Chunk<json::object> out{std::move(*resources), std::nullopt};
  if (static_cast<std::int64_t>(groups->size()) == kChunk) out.last = groups->back().Name;
  co_return out;
}

// A page whose filter the database answers whole has totalResults from
// count(*); any other goes through the groups its SQL conditions let through.
Task<mysql::Result<Page<json::object>>> ReadPage(const http::Request& r, const ListQuery& query,
                                                 const ListWhere& where) {
  if (where.none) co_return Page<json::object>{};
  if (!where.in_memory) {
    const Statement count{store::roles::ListCount(where.sql), where.params};
    co_return co_await CountAndRead<json::object>(query, ConditionsOf("Group", where), count,
                                                  [&](const std::optional<std::string>& after) {
                                                    return PageResources(r, query, where, after);
                                                  });
  }
  co_return co_await Scan<json::object>(
      query, GroupSchema(),
      [&](const std::optional<std::string>& after) { return NextGroups(r, where, after); },
      [](const json::object& g) -> const json::object& { return g; });
}

}  // namespace

Task<void> GetGroup(http::ResponseWriter& w, http::Request& r) {
  const auto id = RouteId(r);
  if (!id) co_return WriteError(w, id.Err());
  const std::string& name = *id;
  auto projection = ReadProjection(r);
  if (!projection) co_return WriteError(w, projection.Err());
  LoadedGroup loaded = co_await LoadGroup(r, name);
  if (loaded.failed) co_return WriteError(w, StoreFailure("the role could not be read"));
  if (!loaded.resource) co_return WriteError(w, NotFound("Group", name));
  WriteResource(w, 200, *loaded.resource, *projection, GroupSchema());
}

Task<void> ListGroups(http::ResponseWriter& w, http::Request& r) {
  auto query = ReadListQuery(r, GroupSchema());
  if (!query) co_return WriteError(w, query.Err());
  auto where = co_await FilterWhere(query->filter, GroupColumns(), "Group", "name");
  if (!where) co_return WriteError(w, StoreFailure("the roles could not be read"));
  auto page = co_await ReadPage(r, *query, *where);
  if (!page) co_return WriteError(w, StoreFailure("the roles could not be read"));
  json::array resources;
  for (const json::object& resource : page->items) {
    resources.push_back(scim::Project(resource, query->projection, GroupSchema()));
  }
  WriteScimJson(w, 200, ListResponse(page->total, query->start_index, std::move(resources)));
}

Task<void> CreateGroup(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  auto resource = CheckedGroup(std::move(*body));
  if (!resource) co_return WriteError(w, resource.Err());
  const auto name = Text(scim::FindMember(*resource, "displayName"));
  if (!name || roles::BlankText(*name)) {
    co_return WriteError(w, scim::BadRequest(scim::kInvalidValue, "displayName is required"));
  }
  if (auto refused = CheckName("displayName", *name, kRoleNameChars)) {
    co_return WriteError(w, *refused);
  }
  const auto external_id = external_ids::Of(*resource);
  if (!external_id) co_return WriteError(w, external_id.Err());
  auto members = co_await MemberValues(*resource);
  if (!members) co_return WriteError(w, members.Err());
  auto created = co_await CreateGroupUnit(*name, *members, *external_id);
  if (!created) co_return WriteError(w, created.Err());
  co_await Reply(w, r, *name, 201);
}

Task<void> ReplaceGroup(http::ResponseWriter& w, http::Request& r) {
  const auto id = RouteId(r);
  if (!id) co_return WriteError(w, id.Err());
  const std::string& name = *id;
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  auto resource = CheckedGroup(std::move(*body));
  if (!resource) co_return WriteError(w, resource.Err());
  if (Text(scim::FindMember(*resource, "displayName")) != name) {
    co_return WriteError(w, ScimError(400, scim::kMutability, "displayName cannot change"));
  }
  const auto wanted = co_await WantedOf(*resource);
  if (!wanted) co_return WriteError(w, wanted.Err());
  auto loaded = co_await LoadGroupForChange(r, name);
  if (!loaded) co_return WriteError(w, loaded.Err());
  auto stored = co_await StoreWanted(name, loaded->members, wanted);
  if (!stored) co_return WriteError(w, stored.Err());
  co_await Reply(w, r, name, 200);
}

Task<void> PatchGroup(http::ResponseWriter& w, http::Request& r) {
  const auto id = RouteId(r);
  if (!id) co_return WriteError(w, id.Err());
  const std::string& name = *id;
  auto body = ReadValue(r);
  if (!body) co_return WriteError(w, body.Err());
  auto ops = scim::ParsePatch(*body);
  if (!ops) co_return WriteError(w, ops.Err());
  // Adding or removing named members needs no read of a large group (but a
  // version to match does).
  if (!r.header.Has("If-Match")) {
    if (const auto direct = DirectChangesOf(*ops)) {
      auto stored = co_await StoreDirect(name, *direct);
      if (!stored) co_return WriteError(w, stored.Err());
      co_return w.WriteHeader(204);
    }
  }
  auto loaded = co_await LoadGroupForChange(r, name);
  if (!loaded) co_return WriteError(w, loaded.Err());
  json::object& resource = *loaded->resource;
  resource.erase("meta");
  if (auto applied = scim::Apply(resource, *ops, GroupSchema()); !applied) {
    co_return WriteError(w, applied.Err());
  }
  const auto wanted = co_await WantedOf(resource);
  auto stored = co_await StoreWanted(name, loaded->members, wanted);
  if (!stored) co_return WriteError(w, stored.Err());
  // The whole group may be large: the reply is 204 with the new version, as
  // RFC 7644 3.5.2 allows.
  LoadedGroup now = co_await LoadGroup(r, name);
  if (now.resource) {
    w.Header().Set("ETag", std::string(now.resource->at("meta").at("version").as_string()));
  }
  w.WriteHeader(204);
}

Task<void> DeleteGroup(http::ResponseWriter& w, http::Request& r) {
  const auto id = RouteId(r);
  if (!id) co_return WriteError(w, id.Err());
  const std::string& name = *id;
  auto loaded = co_await LoadGroupForChange(r, name);
  if (!loaded) co_return WriteError(w, loaded.Err());
  const bool ok = co_await DeleteGroupUnit(name);
  if (!ok)
    co_return WriteError(w, StoreFailure("the role could not be deleted; nothing was changed"));
  w.WriteHeader(204);
}

}  // namespace zandrel::scim::service
