#pragma once
// PATCH requests: reading the PatchOp body and applying its operations to a
// resource by the resource's description.
//
// add     without a path: the value is an object of attributes (extension
//         objects under their URN), each added as with its path. With a
//         path: a multi-valued attribute gets the values not already there
//         (a complex value whose "value" sub-attribute is already there
//         updates that value's sub-attributes instead); a complex one gets
//         the sub-attributes given (the others stay); a simple one is set.
// replace as add, but a multi-valued attribute's values are replaced
//         wholly; null or [] makes an attribute unassigned.
// remove  needs a path (else noTarget); makes the attribute or
//         sub-attribute unassigned. A value on a multi-valued attribute
//         removes just the values equal to those given (or, for complex
//         values, with the same "value" sub-attribute).
// A value filter (`emails[type eq "work"]`, optionally followed by
// `.sub-attribute`) picks values of a multi-valued complex attribute: add
// merges into them (or sets the sub-attribute), replace replaces them (or
// the sub-attribute), remove removes them (or the sub-attribute), and an
// empty list becomes unassigned. A filter that picks no value is noTarget.
// A value whose "primary" becomes true makes the attribute's other values
// "primary": false.
//
// Refused: readOnly attributes and sub-attributes that would change, and
// immutable ones that have a value and would change (mutability); required
// attributes made unassigned (mutability); unknown attributes, a
// sub-attribute of a multi-valued attribute without a value filter, and a
// value filter on an attribute that is not multi-valued and complex
// (invalidPath); values of the wrong type or shape, dateTimes that are no
// xsd:dateTime (invalidValue). A
// "schemas" member of a value is ignored: an extension's URN is added to
// "schemas" when its object is made and dropped when the object empties.
// Attribute keys are written with the schema's spelling.
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/result.h"
#include "platform/scim/error.h"
#include "platform/scim/filter.h"
#include "platform/scim/schema.h"

namespace zandrel::scim {

inline constexpr std::string_view kPatchOpSchema = "urn:ietf:params:scim:api:messages:2.0:PatchOp";

enum class PatchKind { kAdd, kRemove, kReplace };

struct PatchOperation {
  PatchKind op = PatchKind::kAdd;
  std::optional<Path> path;
  std::optional<boost::json::value> value;
};

// The operations of a PatchOp body: "schemas" must hold kPatchOpSchema and
// "Operations" be a non-empty array of objects with "op" (add, remove or
// replace, without regard to case), "path" and "value" (member names
// without regard to case). invalidSyntax for the body's structure,
// invalidPath for a path, invalidValue for add and replace without a value,
// noTarget for remove without a path.
ScimResult<std::vector<PatchOperation>> ParsePatch(const boost::json::value& body);

// Applies `operations` in order to `resource`: all of them, or (on the
// first error, which is returned) none.
Result<void, Error> Apply(boost::json::object& resource,
                          const std::vector<PatchOperation>& operations,
                          const ResourceSchema& schema);

}  // namespace zandrel::scim
