// /Bulk bodies: read as the service reads them, into operations by
// ParseBulk, then their references resolved in order as if every operation
// ran and each POST created a resource (no handler, no database).
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/http/types.h"
#include "scim/bulk.h"
#include "scim/request.h"
#include "scim/routes.h"

namespace {

namespace json = boost::json;
namespace scim = zandrel::scim;
using namespace zandrel::scim::service;
using zandrel::fuzz::Require;

// The ids the simulated POSTs "create" start with a byte no bulkId
// reference in the data can hold once it is resolved.
constexpr std::string_view kCreated = "\x01created-";

// No string of `v` is a reference any more.
bool NoReference(const json::value& v) {
  // Only values are looked at: a member name that begins with the reference prefix passes, while a
  // string nested at any depth in arrays or objects does not.
  if (v.is_string()) return !v.as_string().starts_with(kBulkReference);
  if (v.is_array()) {
    for (const json::value& item : v.as_array()) {
      if (!NoReference(item)) return false;
    }
  } else if (v.is_object()) {
    for (const auto& member : v.as_object()) {
      if (!NoReference(member.value())) return false;
    }
  }
  return true;
}

// Runs before ResolveReferences, so for an operation whose path holds a reference, `op.id` is
// still the bulkId it names, and the one-segment rule applies to that text too.
void CheckOperation(const BulkOperation& op) {
  // An operation that carries an error is judged by that error alone; its method, id and bulkId
  // may be anything.
  if (op.error) {
    Require(op.error->status == 400 && op.error->scim_type == scim::kInvalidSyntax &&
                !op.error->detail.empty(),
            "an operation that cannot run is a 400 invalidSyntax with a reason");
    return;
  }
  const bool post = op.method == "POST";
  Require(post || op.method == "PUT" || op.method == "PATCH" || op.method == "DELETE",
          "an operation that runs has a method of the service");
  // The equality works both ways: a POST with an id fails, and so does a PUT, PATCH or DELETE
  // without one.
  Require(post == op.id.empty(), "POST alone names no resource");
  Require(op.id.find('/') == std::string::npos, "a resource id is one path segment");
  Require(!post || (op.bulk_id && op.bulk_id->is_string()), "a POST has a bulkId");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zandrel::http::Request r;
  r.header.Set("Content-Type", "application/scim+json");
  r.body = std::string(zandrel::fuzz::AsText(data, size));
  auto body = ReadObject(r);
  if (!body) return 0;
  auto parsed = ParseBulk(std::move(*body));
  if (!parsed) {
    const scim::Error& e = parsed.Err();
    Require(!e.detail.empty(), "a refused request has a reason");
    Require((e.status == 400 &&
             (e.scim_type == scim::kInvalidSyntax || e.scim_type == scim::kInvalidValue)) ||
                (e.status == 413 && e.scim_type.empty()),
            "a refused request is a 400 invalidSyntax or invalidValue, or a 413");
    return 0;
  }
  Require(parsed->operations.size() <= static_cast<std::size_t>(kMaxOperations),
          "at most the largest number of operations");
  Require(parsed->fail_on_errors >= 0, "failOnErrors is never negative");

  // Holds the bulkIds of all operations seen so far, even those with an error or an unresolved
  // reference, whereas `ids` gains only POSTs that resolved.
  std::set<std::string, std::less<>> bulk_ids;
  BulkIds ids;
  int created = 0;
  for (BulkOperation& op : parsed->operations) {
    CheckOperation(op);
    if (op.bulk_id && op.bulk_id->is_string()) {
      Require(bulk_ids.emplace(op.bulk_id->as_string()).second,
              "no two operations of a request share a bulkId");
    }
    if (op.error) continue;
    // Both are copied first because ResolveReferences works on `op` in place: afterwards the flag
    // must be clear and `op.id` must be the created id, so the bulkId to look up would be gone.
    const bool reference = op.reference;
    const std::string named = op.id;
    const auto resolved = ResolveReferences(op, ids);
    if (!resolved) {
      const scim::Error& e = resolved.Err();
      Require(e.status == 409 && e.scim_type == scim::kInvalidValue && !e.detail.empty(),
              "an unresolved reference is a 409 invalidValue with a reason");
      // A POST that stops here never enters `ids`, so later operations that refer to its bulkId
      // find nothing there.
      continue;
    }
    Require(!op.reference, "a resolved operation names its resource by id");
    if (reference) {
      const auto found = ids.find(named);
      Require(found != ids.end() && found->second.kind == op.kind && found->second.id == op.id,
              "a path's reference names what an earlier POST of the path's type created");
    }
    Require(NoReference(op.data), "no reference is left in resolved data");
    // Recorded only after the POST's own references are resolved, so it cannot refer to itself. If
    // the first two POSTs to resolve have bulkIds "a" and "b", they get kCreated followed by 0 and
    // 1, and a later PUT whose path refers to "b" must end up with the id ending in 1. The
    // dereference relies on CheckOperation having required a string bulkId.
    if (op.method == "POST") {
      ids[std::string(op.bulk_id->as_string())] = {
          op.kind, std::string(kCreated) + std::to_string(created++)};
    }
  }
  return 0;
}
