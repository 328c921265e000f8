/*
 * Builds the SCIM error values and their JSON body, which is the same for every status.
 */
#include "scim/engine/error.h"

#include <boost/json/array.hpp>

#include "platform/text.h"

namespace zandrel::scim {

Error BadRequest(std::string_view scim_type, std::string detail) {
  return Error{400, std::string(scim_type), std::move(detail)};
}

// The quotes are added after the cut, so they do not count towards the 64.
std::string Quote(std::string_view text) { return "\"" + text::Printable(text, 64) + "\""; }

boost::json::object ErrorBody(const Error& error) {
  boost::json::object body;
  body["schemas"] = boost::json::array{kErrorSchema};
  body["status"] = std::to_string(error.status);
  if (!error.scim_type.empty()) body["scimType"] = error.scim_type;
  body["detail"] = error.detail;
  return body;
}

}  // namespace zandrel::scim
