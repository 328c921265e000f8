// The PATCH engine: a PatchOp body read as the service reads it, its
// operations (paths and values) applied to the user and the group of
// scim_resources.h with the service's descriptions of them.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "check.h"
#include "platform/http/types.h"
#include "scim/engine/patch.h"
#include "scim/request.h"
#include "scim_resources.h"

namespace {

namespace json = boost::json;
namespace scim = zandrel::scim;
using zandrel::fuzz::Require;

bool Assigned(const json::value* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_string()) return !v->as_string().empty();
  if (v->is_array()) return !v->as_array().empty();
  if (v->is_object()) return !v->as_object().empty();
  return true;
}

// A refusal: 400, a reason, and one of `types` as scimType.
void CheckRefusal(const scim::Error& e, std::initializer_list<std::string_view> types,
                  const char* rule) {
  bool known = false;
  for (const std::string_view type : types) known = known || e.scim_type == type;
  Require(e.status == 400 && !e.detail.empty() && known, rule);
}

// What holds after operations that applied: read-only and required
// attributes kept, every attribute one of the description's, at most one
// primary value per attribute, and an extension listed in "schemas" exactly
// when its object is there.
void CheckApplied(const zandrel::fuzz::ScimKind& kind, const json::object& after) {
  const json::object& before = kind.resource;
  for (const std::string_view key : {"id", "meta", "groups"}) {
    const json::value* was = before.if_contains(key);
    const json::value* is = after.if_contains(key);
    Require((was == nullptr) == (is == nullptr) && (was == nullptr || *was == *is),
            "a read-only attribute keeps its value");
  }
  Require(Assigned(scim::FindMember(after, kind.required)), "a required attribute stays assigned");
  for (const auto& member : after) {
    if (member.key() == "schemas") continue;
    if (kind.schema.Extension(member.key()) != nullptr) {
      Require(member.value().is_object(), "an extension is an object");
      continue;
    }
    const auto path = scim::ParseAttrPath(member.key());
    Require(path && kind.schema.Resolve(*path), "every attribute is one of the description's");
    if (!member.value().is_array()) continue;
    int primary = 0;
    for (const json::value& v : member.value().as_array()) {
      if (!v.is_object()) continue;
      const json::value* p = scim::FindMember(v.as_object(), "primary");
      if (p != nullptr && p->is_bool() && p->as_bool()) ++primary;
    }
    Require(primary <= 1, "at most one value of an attribute is primary");
  }
  for (const scim::Schema& extension : kind.schema.extensions) {
    Require(zandrel::scim::service::HasSchema(after, extension.id) ==
                Assigned(after.if_contains(extension.id)),
            "an extension is listed in schemas exactly when its object is there");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zandrel;
  http::Request r;
  r.header.Set("Content-Type", "application/scim+json");
  r.body = std::string(fuzz::AsText(data, size));
  const auto body = scim::service::ReadValue(r);
  if (!body) return 0;
  const auto ops = scim::ParsePatch(*body);
  if (!ops) {
    CheckRefusal(ops.Err(),
                 {scim::kInvalidSyntax, scim::kInvalidPath, scim::kInvalidValue, scim::kNoTarget},
                 "a refused PatchOp is a 400 invalidSyntax, invalidPath, invalidValue or noTarget");
    return 0;
  }
  Require(!ops->empty(), "a PatchOp has operations");
  for (const fuzz::ScimKind& kind : fuzz::ScimKinds()) {
    json::object resource = kind.resource;
    const auto applied = scim::Apply(resource, *ops, kind.schema);
    if (applied) {
      CheckApplied(kind, resource);
      continue;
    }
    CheckRefusal(applied.Err(),
                 {scim::kMutability, scim::kInvalidPath, scim::kInvalidValue, scim::kNoTarget},
                 "a refused PATCH is a 400 mutability, invalidPath, invalidValue or noTarget");
    Require(resource == kind.resource, "a refused PATCH changes nothing");
  }
  return 0;
}
