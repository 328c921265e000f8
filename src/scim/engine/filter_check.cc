// A Filter tree checked against a resource's description before it is used:
// the attributes it names, and the operators and values their types allow.
#include "scim/engine/filter.h"
#include "scim/engine/filter_common.h"

namespace zandrel::scim {
namespace {

using filter_detail::IsOrdering;
using filter_detail::IsSubstring;
using filter_detail::Locate;
using filter_detail::Name;
using filter_detail::Place;

// In the helpers here nullopt means the filter passes, so a walk can stop at the first Error it
// gets back.
std::optional<Error> Invalid(std::string detail) {
  return BadRequest(kInvalidFilter, std::move(detail));
}

bool IsStringLike(Type t) {
  return t == Type::kString || t == Type::kReference || t == Type::kBinary || t == Type::kDateTime;
}

// The operator is tested before the literal: `gt null` on a boolean attribute is refused for its
// operator, without the null being looked at.
std::optional<Error> CheckLeaf(const Filter& f, const Attribute& found) {
  if (f.kind == Filter::Kind::kPresent) return std::nullopt;
  const Attribute* leaf = &found;
  if (leaf->type == Type::kComplex) {
    // From here on the type rules apply to the "value" sub-attribute, while the messages still
    // quote the path of the filter.
    leaf = leaf->Sub("value");
    if (leaf == nullptr)
      return Invalid("the complex attribute " + Quote(f.path.text) + " is compared");
  }
  const std::string op(Name(f.op));
  if (IsOrdering(f.op) && (leaf->type == Type::kBoolean || leaf->type == Type::kBinary)) {
    return Invalid("\"" + op + "\" cannot compare " + Quote(f.path.text));
  }
  if (IsSubstring(f.op) && !IsStringLike(leaf->type)) {
    return Invalid("\"" + op + "\" needs a string attribute, not " + Quote(f.path.text));
  }
  const boost::json::value& v = f.value;
  if (v.is_null()) {
    // Null has to be settled before the type switch, where is_bool(), is_number() and is_string()
    // would all refuse it.
    if (f.op == CompareOp::kEq || f.op == CompareOp::kNe) return std::nullopt;
    return Invalid("\"" + op + "\" cannot compare with null");
  }
  bool fits = false;
  switch (leaf->type) {
    case Type::kBoolean:
      fits = v.is_bool();
      break;
    case Type::kInteger:
    case Type::kDecimal:
      fits = v.is_number();
      break;
    // The text of a dateTime is not parsed here, so a malformed one passes and is later compared
    // as a plain string.
    default:
      fits = v.is_string();
      break;
  }
  if (!fits)
    return Invalid("the value compared with " + Quote(f.path.text) + " is of another type");
  return std::nullopt;
}

// `parent` is null at resource level and the complex attribute while inside its brackets. And, or
// and not hand it on unchanged, so their leaves resolve in the same scope.
std::optional<Error> Check(const Filter& f, const ResourceSchema& schema, const Attribute* parent) {
  switch (f.kind) {
    case Filter::Kind::kAnd:
    case Filter::Kind::kOr:
    case Filter::Kind::kNot:
      for (const Filter& c : f.children) {
        if (auto e = Check(c, schema, parent)) return e;
      }
      return std::nullopt;
    case Filter::Kind::kValuePath: {
      if (parent != nullptr) return Invalid("value filters do not nest");
      // An empty object will do because only the description's half of the Place is read. Leave
      // p.container alone: it can point to this temporary, which is gone after the statement.
      const Place p = Locate(f.path, boost::json::object(), nullptr, schema);
      if (p.attribute == nullptr) return Invalid("unknown attribute " + Quote(f.path.text));
      if (p.sub != nullptr || p.attribute->type != Type::kComplex) {
        return Invalid("a value filter needs a complex attribute, not " + Quote(f.path.text));
      }
      // The node must have its one child, as front() on an empty vector is undefined.
      return Check(f.children.front(), schema, p.attribute);
    }
    case Filter::Kind::kPresent:
    case Filter::Kind::kCompare: {
      const Place p = Locate(f.path, boost::json::object(), parent, schema);
      if (p.attribute == nullptr) return Invalid("unknown attribute " + Quote(f.path.text));
      return CheckLeaf(f, p.sub != nullptr ? *p.sub : *p.attribute);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void, Error> CheckFilter(const Filter& filter, const ResourceSchema& schema) {
  if (auto e = Check(filter, schema, nullptr)) return *e;
  return {};
}

Result<void, Error> CheckValueFilter(const Filter& filter, const Attribute& parent) {
  // The empty schema is never consulted: with `parent` set, leaves resolve through its
  // sub-attributes, and a nested value path is refused before Locate runs.
  if (auto e = Check(filter, ResourceSchema{}, &parent)) return *e;
  return {};
}

}  // namespace zandrel::scim
