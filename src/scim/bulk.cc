// /Bulk: the operations of one request run in order through the same
// handlers as single requests (each with its own transaction or unit and its
// own audit rows), with "bulkId:" references replaced by the ids created
// before them.
#include "scim/bulk.h"

#include <set>
#include <string>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "scim/engine/error.h"
#include "scim/engine/filter.h"
#include "scim/request.h"
#include "scim/routes.h"
#include "scim/schemas.h"

namespace zandrel::scim::service {
namespace {

namespace json = boost::json;
using Handler = Task<void> (*)(http::ResponseWriter&, http::Request&);

constexpr std::string_view kBulkResponseUrn = "urn:ietf:params:scim:api:messages:2.0:BulkResponse";

using scim::Quote;

std::string_view KindName(BulkKind kind) { return kind == BulkKind::kUser ? "User" : "Group"; }
// The collection of a kind: "Users", "Groups".
std::string Collection(BulkKind kind) { return std::string(KindName(kind)) + "s"; }

// ---------------------------------------------------------------- reading

// Sets the kind and the resource of `op` from its path: "/Users" or
// "/Groups" for POST, "/Users/<id>" or "/Groups/<id>" for PUT, PATCH and
// DELETE. False when the path and the method name no operation.
bool ReadPath(std::string_view path, BulkOperation& op) {
  // The path is tried against both collections. "/Groups/bulkId:g1" with PATCH gives the group
  // kind, reference set and id "g1"; "/Users" with POST gives the user kind and leaves the id
  // empty.
  for (const BulkKind kind : {BulkKind::kUser, BulkKind::kGroup}) {
    const std::string prefix = "/" + Collection(kind);
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    if (rest.empty()) {
      op.kind = kind;
      return op.method == "POST";
    }
    // The prefix alone is not enough: "/UsersX" also starts with "/Users", so anything but a slash
    // after it means another path, which ends at the final return false.
    if (rest.front() != '/') continue;
    rest.remove_prefix(1);
    // "/Users/" has no id and "/Users/7/x" goes deeper than one resource; both are refused.
    if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
    if (op.method != "PUT" && op.method != "PATCH" && op.method != "DELETE") return false;
    op.kind = kind;
    op.reference = rest.starts_with(kBulkReference);
    if (op.reference) rest.remove_prefix(kBulkReference.size());
    if (rest.empty()) return false;  // "bulkId:" alone names nothing
    op.id = std::string(rest);
    return true;
  }
  return false;
}

// Never fails as a whole: a fault is stored in op.error, and RunOne reports it as that operation's
// entry, so the other operations still run. The method and the bulkId are read before the path is
// judged, so that entry can repeat them. The operation's data is moved out of `v`.
BulkOperation ReadOperation(json::value& v) {
  BulkOperation op;
  if (!v.is_object()) {
    op.error = scim::BadRequest(scim::kInvalidSyntax, "an operation must be an object");
    return op;
  }
  json::object& o = v.as_object();
  op.method = Text(scim::FindMember(o, "method")).value_or("");
  // ReadPath and HandlerOf compare with upper-case names, so this must come before both. The inner
  // cast is needed because toupper is undefined for negative char values.
  for (char& c : op.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Kept as the JSON value it came as, string or not, so the reply gives back exactly what the
  // client sent.
  if (const json::value* bulk_id = scim::FindMember(o, "bulkId")) op.bulk_id = *bulk_id;
  if (json::value* data = scim::FindMember(o, "data")) op.data = std::move(*data);
  op.version = Text(scim::FindMember(o, "version"));
  if (!ReadPath(Text(scim::FindMember(o, "path")).value_or(""), op)) {
    op.error = scim::BadRequest(scim::kInvalidSyntax,
                                "no operation " + Quote(op.method) + " on this path");
  } else if (op.method == "POST" && (!op.bulk_id || !op.bulk_id->is_string())) {
    // RunOne files the created resource under this bulkId and reads it as a string without
    // checking again, so a POST lacking one must stop here.
    op.error = scim::BadRequest(scim::kInvalidSyntax, "POST needs a bulkId");
  }
  return op;
}

// ---------------------------------------------------------------- references

scim::Error Unresolved(std::string_view reference) {
  // `ids` holds only what earlier POSTs of the same request created, so a reference to a later
  // operation, or to one that failed, ends here too.
  return ScimError(409, scim::kInvalidValue,
                   "unresolved reference " + Quote(reference) +
                       ": no operation before it created a resource with that bulkId");
}

scim::Error WrongKind(std::string_view reference, BulkKind found, BulkKind wanted) {
  return ScimError(409, scim::kInvalidValue,
                   "the reference " + Quote(reference) + " names a " +
                       std::string(KindName(found)) + " where a " + std::string(KindName(wanted)) +
                       " is needed");
}

// Replaces whole-string references in an operation's data. A member of a
// group is an account, so a reference in a member's "value" must name a
// user; any other may name a user or a group.
class DataResolver {
 public:
  explicit DataResolver(const BulkIds& ids) : ids_(ids) {}

  // Why the last call returned false.
  std::optional<scim::Error> error;

  // Every string of `v`, at any depth.
  bool Any(json::value& v) {
    // A plain walk cannot tell what a string stands for, so either kind is accepted. The walk
    // stops at the first bad reference; strings replaced before it stay replaced, which does no
    // harm because RunOne then never hands the operation to a handler.
    if (v.is_string()) return Reference(v, std::nullopt);
    if (v.is_array()) {
      for (json::value& item : v.as_array()) {
        if (!Any(item)) return false;
      }
    } else if (v.is_object()) {
      for (auto& member : v.as_object()) {
        if (!Any(member.value())) return false;
      }
    }
    return true;
  }

  // A group as POST and PUT (and PATCH without a path) give it.
  bool Group(json::value& v) {
    if (!v.is_object()) return Any(v);
    for (auto& member : v.as_object()) {
      // Only this key leads to the check for users. With g1 created as a group,
      // {"members":[{"value":"bulkId:g1"}]} is refused with 409, while the same reference under
      // another key is replaced.
      const bool members = scim::EqualsFold(member.key(), "members");
      if (!(members ? Members(member.value()) : Any(member.value()))) return false;
    }
    return true;
  }

  // A PatchOp body on a group: the values its paths say are members.
  bool GroupPatch(json::value& v) {
    if (!v.is_object()) return Any(v);
    for (auto& member : v.as_object()) {
      json::value& value = member.value();
      if (!scim::EqualsFold(member.key(), "Operations") || !value.is_array()) {
        if (!Any(value)) return false;
        continue;
      }
      for (json::value& op : value.as_array()) {
        if (!(op.is_object() ? GroupPatchOperation(op.as_object()) : Any(op))) return false;
      }
    }
    return true;
  }

  // A reference (whole string) of the wanted kind, or any kind when none is.
  bool Reference(json::value& v, std::optional<BulkKind> wanted) {
    // `v` must hold a string; the callers check that first. Only a string that begins with the
    // prefix is a reference, so text with "bulkId:" further in is left alone and counts as
    // success.
    const std::string_view s = v.as_string();
    if (!s.starts_with(kBulkReference)) return true;
    const auto found = ids_.find(s.substr(kBulkReference.size()));
    if (found == ids_.end()) {
      error = Unresolved(s);
      return false;
    }
    if (wanted && found->second.kind != *wanted) {
      error = WrongKind(s, found->second.kind, *wanted);
      return false;
    }
    // This overwrites the string that `s` views, so `s` must not be used after it; the error texts
    // above are built before.
    v = found->second.id;
    return true;
  }

 private:
  // A list of members, or one member.
  bool Members(json::value& v) {
    if (v.is_array()) {
      for (json::value& item : v.as_array()) {
        if (!Member(item)) return false;
      }
      return true;
    }
    return Member(v);
  }

  bool Member(json::value& v) {
    if (!v.is_object()) return Any(v);
    for (auto& member : v.as_object()) {
      json::value& value = member.value();
      // A "value" that is not a string cannot go to Reference, so it is walked like any other
      // data.
      const bool id = scim::EqualsFold(member.key(), "value") && value.is_string();
      if (!(id ? Reference(value, BulkKind::kUser) : Any(value))) return false;
    }
    return true;
  }

  // Resolves one entry of "Operations". How strictly its "value" is checked depends on its "path",
  // which is therefore looked up before the loop: in a JSON object "value" may well come first.
  // The loop changes values in place and adds or removes no member.
  bool GroupPatchOperation(json::object& op) {
    // What the path names: the members (or those a value filter picks),
    // their "value" sub-attribute, or something else.
    enum class Target { kOther, kMembers, kMemberValue } target = Target::kOther;
    const json::value* path = scim::FindMember(op, "path");
    if (path != nullptr && path->is_string()) {
      // A path that does not parse, or names something else, leaves the target at kOther:
      // references are still replaced, only without a check of their kind.
      if (auto parsed = scim::ParsePath(path->as_string()); parsed && NamesMembers(parsed->attr)) {
        if (!parsed->filter) {
          target = parsed->attr.sub.empty() ? Target::kMembers : Target::kOther;
        } else if (parsed->sub.empty()) {
          // A filter without a sub-attribute, as in members[value eq "7"], picks whole members, so
          // the value has the shape of a member.
          target = Target::kMembers;
        } else if (scim::EqualsFold(parsed->sub, "value")) {
          // With members[value eq "7"].value the operation's value is the bare id, not a member
          // object.
          target = Target::kMemberValue;
        }
      }
    }
    for (auto& member : op) {
      json::value& value = member.value();
      bool ok = true;
      if (!scim::EqualsFold(member.key(), "value")) {
        ok = Any(value);
      } else if (path == nullptr) {
        // Without a path the value is a partial group, so its "members" key has to be looked for
        // inside it.
        ok = Group(value);
      } else if (target == Target::kMembers) {
        ok = Members(value);
      } else if (target == Target::kMemberValue && value.is_string()) {
        ok = Reference(value, BulkKind::kUser);
      } else {
        ok = Any(value);
      }
      if (!ok) return false;
    }
    return true;
  }

  static bool NamesMembers(const scim::AttrPath& path) {
    // The attribute may be written bare or with the group schema's URN before it; "members" under
    // another URN is not the group's list.
    return scim::EqualsFold(path.name, "members") &&
           (path.urn.empty() || scim::EqualsFold(path.urn, kGroupUrn));
  }

  // Borrowed: the map must outlive the resolver.
  const BulkIds& ids_;
};

// ---------------------------------------------------------------- running

Handler HandlerOf(const BulkOperation& op) {
  const bool user = op.kind == BulkKind::kUser;
  if (op.method == "POST") return user ? CreateUser : CreateGroup;
  if (op.method == "PUT") return user ? ReplaceUser : ReplaceGroup;
  if (op.method == "PATCH") return user ? PatchUser : PatchGroup;
  // Reached for DELETE only, because ReadPath lets no method through but the four and RunOne
  // returns before this when the operation has an error.
  return user ? DeleteUser : DeleteGroup;
}

json::object Failed(const BulkOperation& op, const scim::Error& e) {
  json::object out{{"method", op.method},
                   {"status", std::to_string(e.status)},
                   {"response", scim::ErrorBody(e)}};
  if (op.bulk_id) out["bulkId"] = *op.bulk_id;
  return out;
}

// One operation; its entry of the reply. A POST that succeeds adds what it
// created to `ids`.
Task<json::object> RunOne(const http::Request& r, BulkOperation& op, BulkIds& ids) {
  if (op.error) co_return Failed(op, *op.error);
  // Must come before the path is built, since op.id may still be a bulkId: "/Users/bulkId:u1"
  // becomes ".../Users/42" once u1 was created with id 42.
  if (auto resolved = ResolveReferences(op, ids); !resolved) co_return Failed(op, resolved.Err());
  // The handler sees only what is set on this request. Other headers of the outer request are not
  // passed on, so one that a handler comes to need has to be copied here.
  http::Request sub;
  sub.method = op.method;
  sub.path = std::string(kBase) + "/" + Collection(op.kind);
  if (!op.id.empty()) sub.path += "/" + op.id;
  sub.target = sub.path;
  sub.host = r.host;
  sub.remote = r.remote;
  sub.proto = r.proto;
  sub.header.Set("Content-Type", kScimContentType);
  if (op.version) sub.header.Set("If-Match", *op.version);
  // The handler is called directly, with no routing, so the id is supplied here as a path
  // variable.
  if (!op.id.empty()) sub.vars.emplace_back("id", op.id);
  if (!op.data.is_null()) sub.body = json::serialize(op.data);
  http::ResponseWriter w;
  co_await HandlerOf(op)(w, sub);
  json::object out{{"method", op.method}, {"status", std::to_string(w.Status())}};
  if (op.bulk_id) out["bulkId"] = *op.bulk_id;
  const std::string_view etag = w.Header().Get("ETag");
  if (!etag.empty()) out["version"] = etag;
  std::string location(w.Header().Get("Location"));
  // Fills in the location for a successful operation on an existing resource whose handler set
  // none. A POST has no id here and depends on the handler's own header.
  if (location.empty() && !op.id.empty() && w.Status() < 300)
    location = Location(r, Collection(op.kind), op.id);
  if (!location.empty()) out["location"] = location;
  if (w.Status() >= 400) {
    // With an error code the parser does not throw; a body that is not JSON just leaves "response"
    // out of the entry.
    boost::system::error_code ec;
    json::value body = json::parse(w.Body(), ec);
    if (!ec) out["response"] = std::move(body);
  } else if (op.method == "POST" && !w.Body().empty()) {
    boost::system::error_code ec;
    json::value body = json::parse(w.Body(), ec);
    if (!ec && body.is_object()) {
      if (auto created = Text(body.as_object().if_contains("id"))) {
        // ReadOperation made sure that a POST has a string bulkId, and ParseBulk that no other
        // operation shares it, so this neither fails on the type nor replaces an earlier entry.
        ids[std::string(op.bulk_id->as_string())] = {op.kind, std::move(*created)};
      }
    }
  }
  co_return out;
}

}  // namespace

// An error returned here refuses the whole request before any operation has run, unlike the errors
// ReadOperation keeps per operation.
scim::ScimResult<BulkRequest> ParseBulk(json::object body) {
  if (!HasSchema(body, kBulkRequestUrn)) {
    return scim::BadRequest(scim::kInvalidSyntax,
                            "schemas must list " + std::string(kBulkRequestUrn));
  }
  json::value* ops = scim::FindMember(body, "Operations");
  if (ops == nullptr || !ops->is_array()) {
    return scim::BadRequest(scim::kInvalidSyntax, "Operations must be an array");
  }
  if (ops->as_array().size() > static_cast<std::size_t>(kMaxOperations)) {
    return ScimError(413, "", "more than " + std::to_string(kMaxOperations) + " operations");
  }
  BulkRequest out;
  if (const json::value* f = scim::FindMember(body, "failOnErrors")) {
    // A number written as 2.0 is a double to the parser and is refused, as are 0 and negative
    // numbers.
    if (!f->is_int64() || f->as_int64() < 1) {
      return scim::BadRequest(scim::kInvalidValue, "failOnErrors must be a positive integer");
    }
    out.fail_on_errors = f->as_int64();
  }
  out.operations.reserve(ops->as_array().size());
  std::set<std::string, std::less<>> bulk_ids;
  for (json::value& v : ops->as_array()) {
    // An operation that already carries an error still claims its bulkId, and the check covers
    // every method, not only POST.
    BulkOperation& op = out.operations.emplace_back(ReadOperation(v));
    // A bulkId names one resource of the request; a second operation with
    // it would make every reference to it ambiguous.
    if (op.bulk_id && op.bulk_id->is_string() &&
        !bulk_ids.emplace(op.bulk_id->as_string()).second) {
      return scim::BadRequest(scim::kInvalidValue, "the bulkId " + Quote(op.bulk_id->as_string()) +
                                                       " is given to more than one operation");
    }
  }
  return out;
}

scim::ScimResult<void> ResolveReferences(BulkOperation& op, const BulkIds& ids) {
  if (op.reference) {
    // ReadPath stripped the prefix from the id; it is put back so the error shows the reference as
    // the client wrote it.
    const std::string reference = std::string(kBulkReference) + op.id;
    const auto found = ids.find(op.id);
    if (found == ids.end()) return Unresolved(reference);
    if (found->second.kind != op.kind) {
      return WrongKind(reference, found->second.kind, op.kind);
    }
    op.id = found->second.id;
    // From here op.id is a real id, so a second call would not look it up as a bulkId again.
    op.reference = false;
  }
  DataResolver resolver(ids);
  bool ok = true;
  if (op.kind == BulkKind::kGroup && op.method == "PATCH") {
    ok = resolver.GroupPatch(op.data);
  } else if (op.kind == BulkKind::kGroup) {
    ok = resolver.Group(op.data);
  } else {
    ok = resolver.Any(op.data);
  }
  // Every false from the resolver starts in Reference, which sets `error` first, so it is present
  // here.
  if (!ok) return *resolver.error;
  return {};
}

Task<void> Bulk(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  auto request = ParseBulk(std::move(*body));
  if (!request) co_return WriteError(w, request.Err());
  BulkIds ids;
  json::array results;
  std::int64_t errors = 0;
  for (BulkOperation& op : request->operations) {
    // Each operation is awaited before the next starts; this is what lets a later one refer to
    // what an earlier one created.
    results.push_back(co_await RunOne(r, op, ids));
    const std::string_view status = results.back().as_object().at("status").as_string();
    // Statuses are strings of digits, so the first character decides: "409" and "500" count, "201"
    // does not. The size check guards the index.
    if (status.size() == 3 && status[0] >= '4') ++errors;
    // With failOnErrors 2 and the statuses 409, 201, 400 the loop stops after the third. The
    // remaining operations get no entry, and nothing here undoes those already done. A limit that
    // is not positive never stops the loop.
    if (request->fail_on_errors > 0 && errors >= request->fail_on_errors) break;
  }
  // The reply is 200 even when operations failed; their outcomes are in the entries alone.
  WriteScimJson(w, 200,
                json::object{{"schemas", json::array{json::string(kBulkResponseUrn)}},
                             {"Operations", std::move(results)}});
}

}  // namespace zandrel::scim::service
