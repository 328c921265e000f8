/*
 * Takes externalId from a resource and puts any value that is not empty through CheckName before
 * returning it.
 */
#include "scim/external_ids.h"

#include "scim/checks.h"
#include "scim/request.h"

namespace zandrel::scim::service::external_ids {

scim::ScimResult<std::optional<std::string>> Of(const boost::json::object& resource) {
  std::optional<std::string> value = Text(scim::FindMember(resource, "externalId"));
  // Returns early so that CheckName sees no empty value.
  if (!value || value->empty()) return std::optional<std::string>();
  if (auto refused = CheckName("externalId", *value, kMaxChars)) return *refused;
  return value;
}

}  // namespace zandrel::scim::service::external_ids
