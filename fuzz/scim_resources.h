#pragma once
// The SCIM service's two resource types for the scim_* targets: each with
// the service's description of it, a resource as the service shows it (the
// user with a primary e-mail and the enterprise extension), the attribute
// every resource of it has, and the attributes the list queries find in a
// column of their own (the column names stand in for the real ones).
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "scim/engine/schema.h"
#include "scim/schemas.h"

namespace zandrel::fuzz {

struct ScimKind {
  const scim::ResourceSchema& schema;
  boost::json::object resource;
  std::string required;
  std::vector<std::pair<std::string, std::string>> columns;  // (path, column)
};

inline const std::vector<ScimKind>& ScimKinds() {
  static const std::vector<ScimKind> kinds = [] {
    std::vector<ScimKind> out;
    out.push_back({scim::service::UserSchema(),
                   boost::json::parse(R"({
      "schemas": ["urn:ietf:params:scim:schemas:core:2.0:User",
                  "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"],
      "id": "u1001", "externalId": "E-1001", "userName": "u1001",
      "name": {"formatted": "Alice Liddell", "familyName": "Liddell"},
      "displayName": "alice", "userType": "Staff",
      "emails": [{"value": "alice@example.com", "type": "work", "primary": true}],
      "phoneNumbers": [{"value": "010-1000001", "type": "work"},
                       {"value": "13800000001", "type": "mobile"}],
      "groups": [{"value": "admins", "display": "admins"}],
      "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":
        {"employeeNumber": "E1001", "organization": "ops"},
      "meta": {"resourceType": "User", "created": "2024-01-02T08:00:00Z",
               "lastModified": "2024-01-02T08:00:00.5+08:00",
               "version": "W/\"3fa91c0e1a2b3c4d\""}
    })")
                       .as_object(),
                   "userName",
                   {}});
    const std::string ext(scim::service::kEnterpriseUrn);
    for (const std::string& path :
         std::vector<std::string>{"userName", "displayName", "name.formatted", "name.familyName",
                                  "userType", ext + ":employeeNumber", ext + ":organization"}) {
      out.back().columns.emplace_back(path, "c" + std::to_string(out.back().columns.size()));
    }
    out.push_back({scim::service::GroupSchema(),
                   boost::json::parse(R"({
      "schemas": ["urn:ietf:params:scim:schemas:core:2.0:Group"],
      "id": "admins", "displayName": "admins",
      "members": [{"value": "u1001", "type": "User"}, {"value": "u1002", "type": "User"}],
      "meta": {"resourceType": "Group", "created": "2024-01-02T08:00:00Z"}
    })")
                       .as_object(),
                   "displayName",
                   {{"displayName", "name"}}});
    return out;
  }();
  return kinds;
}

}  // namespace zandrel::fuzz
