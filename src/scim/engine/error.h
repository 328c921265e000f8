#pragma once
// The error of a SCIM request: an HTTP status, the protocol's scimType keyword
// (empty when none fits) and a one-line detail, and its JSON body. Parsing
// and applying functions of this folder return Result<T, Error>. A detail
// names the part of the request that failed (a position, an attribute name),
// never more than a short quoted piece of it.
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/result.h"

namespace zandrel::scim {

inline constexpr std::string_view kErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";

// The scimType keywords used here.
inline constexpr std::string_view kInvalidFilter = "invalidFilter";
inline constexpr std::string_view kInvalidPath = "invalidPath";
inline constexpr std::string_view kInvalidValue = "invalidValue";
inline constexpr std::string_view kInvalidSyntax = "invalidSyntax";
inline constexpr std::string_view kNoTarget = "noTarget";
inline constexpr std::string_view kMutability = "mutability";

struct Error {
  int status = 400;
  std::string scim_type;  // empty: no scimType member
  std::string detail;
};

// A 400 error with `scim_type`.
Error BadRequest(std::string_view scim_type, std::string detail);

// The short quote of request text a detail may carry: in double quotes, cut
// to 64 bytes, control characters escaped.
std::string Quote(std::string_view text);

// {"schemas":[kErrorSchema],"status":"400","scimType":"...","detail":"..."}:
// status as a string, scimType only when set.
boost::json::object ErrorBody(const Error& error);

template <class T>
using ScimResult = zandrel::Result<T, Error>;

}  // namespace zandrel::scim
