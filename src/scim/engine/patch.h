#pragma once
// PATCH requests: reading the PatchOp body and applying its operations to a
// resource by the resource's description.
//
// add     without a path: the value is an object whose members are each
//         added as with their key as the path: an attribute's name, or a
//         longer path ("name.givenName", a URN-qualified name,
//         `emails[type eq "work"].value`); an extension's object sits under
//         its URN, its members named within the extension. With a path: a
//         multi-valued attribute gets the values not already there (a
//         complex value whose "value" sub-attribute is already there updates
//         that value's sub-attributes instead); a complex one gets the
//         sub-attributes given (the others stay); a simple one is set.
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
// empty list becomes unassigned. When it picks no value, add and replace
// make one if the filter is an "eq" comparison of a sub-attribute, or
// several joined by "and": those sub-attributes with those values, plus the
// sub-attribute or the value given (so `phoneNumbers[type eq "mobile"].value`
// adds a mobile number). Any other filter that picks no value, and remove
// through one, is noTarget. A value whose "primary" becomes true makes the
// attribute's other values "primary": false.
//
// What the description does not have is passed over, not refused: a path
// naming an unknown schema, attribute or sub-attribute changes nothing, and
// unknown members of a value (attributes, extension URNs, sub-attributes,
// also in the values of a list) are dropped, whatever their value. So are
// read-only attributes and sub-attributes inside a value (members of a value
// without a path or of an extension's object, sub-attributes of a value of
// an attribute that is not read-only itself), which a client sends back as
// it read them. A boolean may be given as the text "true" or "false" in any
// letter case. Refused: a path naming a read-only attribute or sub-attribute
// that would change, and immutable ones that have a value and would change
// (mutability); required attributes made unassigned (mutability); a path
// that is no path, a sub-attribute of an attribute that has none or of a
// multi-valued attribute without a value filter, and a value filter on an
// attribute that is not multi-valued and complex or naming a sub-attribute
// it does not have (invalidPath); values of the wrong type or shape,
// dateTimes that are no xsd:dateTime (invalidValue). A "schemas" member of
// a value is ignored: an extension's URN is added to "schemas" when its
// object is made and dropped when the object empties. Attribute keys are
// written with the schema's spelling.
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/result.h"
#include "scim/engine/error.h"
#include "scim/engine/filter.h"
#include "scim/engine/schema.h"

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
