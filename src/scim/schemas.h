#pragma once
// The descriptions of the service's resources, User (with the enterprise
// extension) and Group: their attributes as the database stores them, for
// the engine (filters, PATCH, projection) and for discovery. Made once, on
// first use; any thread may read them.
#include <string_view>

#include "scim/engine/schema.h"

namespace zandrel::scim::service {

inline constexpr std::string_view kUserUrn = "urn:ietf:params:scim:schemas:core:2.0:User";
inline constexpr std::string_view kGroupUrn = "urn:ietf:params:scim:schemas:core:2.0:Group";
inline constexpr std::string_view kEnterpriseUrn =
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";

const scim::ResourceSchema& UserSchema();
const scim::ResourceSchema& GroupSchema();

}  // namespace zandrel::scim::service
