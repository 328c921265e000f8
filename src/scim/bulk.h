#pragma once
// Reading a /Bulk request apart from running it: the operations as records,
// with what can be refused before any of them runs, and the replacement of
// "bulkId:" references by the ids earlier operations created. Plain functions
// of their arguments (no I/O, no settings): callable from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "scim/engine/error.h"

namespace zandrel::scim::service {

inline constexpr std::string_view kBulkRequestUrn =
    "urn:ietf:params:scim:api:messages:2.0:BulkRequest";
// The prefix of a reference to the resource an operation of the same request
// created: "bulkId:" and that operation's bulkId.
inline constexpr std::string_view kBulkReference = "bulkId:";

// The resource type an operation's path names.
enum class BulkKind { kUser, kGroup };

struct BulkOperation {
  std::string method;                         // upper-cased; empty when not given
  std::optional<boost::json::value> bulk_id;  // as given, echoed in the reply
  BulkKind kind = BulkKind::kUser;
  // The resource of the path ("/Users/<id>"); empty for POST, which names
  // the collection. `reference`: the path named it as "bulkId:<id>", and
  // `id` is the bulkId until ResolveReferences replaces it.
  std::string id;
  bool reference = false;
  boost::json::value data;             // null when none was given
  std::optional<std::string> version;  // for If-Match
  // Set when the operation cannot run: it is no object, names no operation
  // (a method its path does not take), or is a POST without a bulkId. It is
  // answered with this error and the others still run.
  std::optional<scim::Error> error;
};

struct BulkRequest {
  std::int64_t fail_on_errors = 0;  // 0: run every operation whatever fails
  std::vector<BulkOperation> operations;
};

// The operations of a BulkRequest body. The whole request is refused when
// "schemas" lacks kBulkRequestUrn or "Operations" is no array (400
// invalidSyntax), with more than kMaxOperations operations (413), for a
// "failOnErrors" that is no positive integer, or when two operations give
// the same bulkId (400 invalidValue): then no operation runs.
scim::ScimResult<BulkRequest> ParseBulk(boost::json::object body);

// What the operations that ran created: bulkId -> the resource type and id.
struct BulkCreated {
  BulkKind kind = BulkKind::kUser;
  std::string id;
};
using BulkIds = std::map<std::string, BulkCreated, std::less<>>;

// Replaces the references of `op` by the ids in `ids`. A reference in the
// path must name a resource of the path's type; in a group's data, a
// member's "value" must name a user (a group's members are accounts); any
// other string of the data that is a whole reference may name either. 409
// invalidValue when one does not resolve; `op` must then not run (a part
// of it may have been replaced).
scim::ScimResult<void> ResolveReferences(BulkOperation& op, const BulkIds& ids);

}  // namespace zandrel::scim::service
