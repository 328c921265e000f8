// The PatchOp body read into operations.
#include <algorithm>
#include <string>

#include "scim/engine/patch.h"

namespace zandrel::scim {

using boost::json::object;
using boost::json::value;

// The envelope is checked first, then the operations are read one by one; the first fault returns
// at once, so a caller gets the full list in the order given or an error.
ScimResult<std::vector<PatchOperation>> ParsePatch(const value& body) {
  const object* o = body.if_object();
  if (o == nullptr) return BadRequest(kInvalidSyntax, "the body must be an object");
  const value* schemas = FindMember(*o, "schemas");
  // One matching entry is enough; other entries beside it, strings or not, are passed over.
  const bool named =
      schemas != nullptr && schemas->is_array() &&
      std::any_of(schemas->get_array().begin(), schemas->get_array().end(), [](const value& s) {
        return s.is_string() && EqualsFold(s.get_string(), kPatchOpSchema);
      });
  if (!named) {
    return BadRequest(kInvalidSyntax,
                      "\"schemas\" must hold \"" + std::string(kPatchOpSchema) + "\"");
  }
  const value* ops = FindMember(*o, "Operations");
  if (ops == nullptr || !ops->is_array() || ops->get_array().empty()) {
    return BadRequest(kInvalidSyntax, "\"Operations\" must be a non-empty list");
  }
  std::vector<PatchOperation> out;
  for (const value& item : ops->get_array()) {
    // Each pass either appends one operation or returns, so the size of `out` plus one is the
    // position counted from 1: with two read, the next fault is reported as "operation 3: ".
    const std::string at = "operation " + std::to_string(out.size() + 1) + ": ";
    const object* op = item.if_object();
    if (op == nullptr) return BadRequest(kInvalidSyntax, at + "not an object");
    PatchOperation parsed;
    const value* kind = FindMember(*op, "op");
    // A missing or non-string "op" becomes the empty name, which matches none of the three and
    // ends in the error below.
    const std::string_view name =
        kind != nullptr && kind->is_string() ? std::string_view(kind->get_string()) : "";
    if (EqualsFold(name, "add")) {
      parsed.op = PatchKind::kAdd;
    } else if (EqualsFold(name, "remove")) {
      parsed.op = PatchKind::kRemove;
    } else if (EqualsFold(name, "replace")) {
      parsed.op = PatchKind::kReplace;
    } else {
      return BadRequest(kInvalidSyntax, at + "\"op\" must be \"add\", \"remove\" or \"replace\"");
    }
    // A null path counts as no path, which is accepted for add and replace but not for remove.
    if (const value* path = FindMember(*op, "path"); path != nullptr && !path->is_null()) {
      if (!path->is_string()) return BadRequest(kInvalidPath, at + "\"path\" must be a string");
      auto p = ParsePath(path->get_string());
      if (!p) return BadRequest(kInvalidPath, at + p.Err().detail);
      parsed.path = std::move(*p);
    }
    // An explicit null is stored as a value and so passes the check below; only a missing member
    // leaves the optional empty.
    if (const value* v = FindMember(*op, "value")) parsed.value = *v;
    if (parsed.op == PatchKind::kRemove && !parsed.path) {
      return BadRequest(kNoTarget, at + "remove needs a path");
    }
    if (parsed.op != PatchKind::kRemove && !parsed.value) {
      return BadRequest(kInvalidValue, at + "a value is needed");
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace zandrel::scim
