// A Filter tree evaluated on a resource, or on one value of a complex
// attribute, by the types and case rules of the resource's description.
#include <algorithm>

#include "platform/text.h"
#include "scim/engine/filter.h"
#include "scim/engine/filter_common.h"

namespace zandrel::scim {
namespace filter_detail {

// Callers must test `attribute` before anything else: it stays null for an unknown path, whereas a
// null `container` beside a known attribute means the resource holds nothing there. `container`
// points into `object` and lives no longer than it does.
Place Locate(const AttrPath& path, const boost::json::object& object, const Attribute* parent,
             const ResourceSchema& schema) {
  Place p;
  if (parent != nullptr) {
    // Inside brackets a path is a bare sub-attribute name, so one with a URN or a further
    // sub-attribute counts as unknown.
    if (!path.urn.empty() || !path.sub.empty()) return p;
    p.attribute = parent->Sub(path.name);
    p.container = &object;
    return p;
  }
  const std::optional<Target> t = schema.Resolve(path);
  if (!t || t->attribute == nullptr) return p;
  p.attribute = t->attribute;
  p.sub = t->sub;
  p.container = Container(object, *t);
  return p;
}

}  // namespace filter_detail

namespace {

using filter_detail::IsSubstring;
using filter_detail::Locate;
using filter_detail::Place;

// <0, 0, >0, or nullopt when the two cannot be compared.
using Order = std::optional<int>;

// Uses only "<", so it serves integers, doubles and parsed times alike, and cannot overflow as a
// subtraction could.
int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

Order CompareNumbers(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_int64() && b.is_int64()) return Sign(a.get_int64(), b.get_int64());
  if (a.is_uint64() && b.is_uint64()) return Sign(a.get_uint64(), b.get_uint64());
  // Mixed kinds meet as doubles, so an integer 5 and a literal 5.0 give order 0 and "eq" holds.
  // Pairs of the same integer kind are handled above to keep digits that a double would lose.
  return Sign(a.to_number<double>(), b.to_number<double>());
}

bool Holds(int order, CompareOp op) {
  switch (op) {
    case CompareOp::kEq:
      return order == 0;
    case CompareOp::kNe:
      return order != 0;
    case CompareOp::kGt:
      return order > 0;
    case CompareOp::kGe:
      return order >= 0;
    case CompareOp::kLt:
      return order < 0;
    case CompareOp::kLe:
      return order <= 0;
    default:
      return false;
  }
}

bool CompareStrings(std::string_view value, std::string_view literal, CompareOp op,
                    bool case_exact) {
  // Both sides are copied so that folding leaves the resource and the filter untouched. An empty
  // literal is contained in every string, so co, sw and ew with "" hold for any string value.
  std::string a(value), b(literal);
  if (!case_exact) {
    a = text::AsciiLowered(a);
    b = text::AsciiLowered(b);
  }
  switch (op) {
    case CompareOp::kCo:
      return a.find(b) != std::string::npos;
    case CompareOp::kSw:
      return a.starts_with(b);
    case CompareOp::kEw:
      return a.ends_with(b);
    default:
      return Holds(a.compare(b), op);
  }
}

// One value against the literal, by the attribute's type.
bool CompareOne(const boost::json::value& v, CompareOp op, const boost::json::value& literal,
                const Attribute& attr) {
  // A value of the wrong JSON kind is certainly not equal to the literal, so "ne" holds and the
  // other operators fail. A string "5" under an integer attribute is therefore ne 5.
  const bool mismatch = op == CompareOp::kNe;  // what a value of another kind gives
  switch (attr.type) {
    case Type::kBoolean:
      if (!v.is_bool() || !literal.is_bool()) return mismatch;
      if (op == CompareOp::kEq) return v.get_bool() == literal.get_bool();
      if (op == CompareOp::kNe) return v.get_bool() != literal.get_bool();
      return false;
    case Type::kInteger:
    case Type::kDecimal:
      if (!v.is_number() || !literal.is_number()) return mismatch;
      if (IsSubstring(op)) return false;
      return Holds(*CompareNumbers(v, literal), op);
    case Type::kComplex:
      return false;
    case Type::kDateTime:
      if (!v.is_string() || !literal.is_string()) return mismatch;
      if (!IsSubstring(op)) {
        const auto a = ParseDateTime(v.get_string());
        const auto b = ParseDateTime(literal.get_string());
        // Times written with different offsets can be equal here: 2024-01-01T01:00:00+01:00 and
        // 2024-01-01T00:00:00Z are one instant, though their texts differ. Substring operators
        // skip this and work on the text as written.
        if (a && b) return Holds(Sign(*a, *b), op);
      }
      return CompareStrings(v.get_string(), literal.get_string(), op, attr.case_exact);
    default:
      if (!v.is_string() || !literal.is_string()) return mismatch;
      return CompareStrings(v.get_string(), literal.get_string(), op, attr.case_exact);
  }
}

// Recurses, so a list or object counts only if something inside it does: {"a": ""} and [null] are
// absent. The values false and 0 are present.
bool Present(const boost::json::value& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_string().empty();
  if (v.is_array()) return std::any_of(v.get_array().begin(), v.get_array().end(), Present);
  if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      if (Present(m.value())) return true;
    }
    return false;
  }
  return true;
}

// Flattens one level of list, so single-valued and multi-valued attributes look the same to the
// callers. Nulls are dropped, which makes [null] as unassigned as an empty list. The pointers
// refer into `v`, which must outlive them.
void AddValues(const boost::json::value& v, std::vector<const boost::json::value*>& out) {
  if (v.is_array()) {
    for (const boost::json::value& e : v.get_array()) {
      if (!e.is_null()) out.push_back(&e);
    }
  } else if (!v.is_null()) {
    out.push_back(&v);
  }
}

// The values `attr` has in `container`, or those of its sub-attribute
// `descend` (of each value when multi-valued).
std::vector<const boost::json::value*> Collect(const boost::json::object& container,
                                               const Attribute& attr, const Attribute* descend) {
  std::vector<const boost::json::value*> out;
  const boost::json::value* v = FindMember(container, attr.name);
  if (v == nullptr) return out;
  if (descend == nullptr) {
    AddValues(*v, out);
    return out;
  }
  std::vector<const boost::json::value*> elements;
  AddValues(*v, elements);
  for (const boost::json::value* e : elements) {
    // An element that is not an object has no sub-attributes and adds nothing. If none adds a
    // value, the result is empty and the caller treats the sub-attribute as unassigned.
    if (!e->is_object()) continue;
    if (const boost::json::value* s = FindMember(e->get_object(), descend->name))
      AddValues(*s, out);
  }
  return out;
}

// Keeps only a reference to the schema, which must outlive it. `object` and `parent` change
// together during the walk: at a value path they become one element and the complex attribute that
// describes it.
class Evaluator {
 public:
  explicit Evaluator(const ResourceSchema& schema) : schema_(schema) {}

  bool Eval(const Filter& f, const boost::json::object& object, const Attribute* parent) const {
    switch (f.kind) {
      case Filter::Kind::kAnd:
        for (const Filter& c : f.children) {
          if (!Eval(c, object, parent)) return false;
        }
        return true;
      case Filter::Kind::kOr:
        for (const Filter& c : f.children) {
          if (Eval(c, object, parent)) return true;
        }
        return false;
      case Filter::Kind::kNot:
        return !Eval(f.children.front(), object, parent);
      case Filter::Kind::kValuePath:
        return ValuePath(f, object);
      case Filter::Kind::kPresent:
      case Filter::Kind::kCompare:
        return Leaf(f, object, parent);
    }
    return false;
  }

 private:
  bool ValuePath(const Filter& f, const boost::json::object& object) const {
    const Place p = Locate(f.path, object, nullptr, schema_);
    if (p.attribute == nullptr || p.container == nullptr || p.sub != nullptr ||
        p.attribute->type != Type::kComplex) {
      return false;
    }
    for (const boost::json::value* e : Collect(*p.container, *p.attribute, nullptr)) {
      // The whole inner filter runs on one element at a time. With a work address that is not
      // primary and a primary home address, `emails[type eq "work" and primary eq true]` fails,
      // while the same two tests on `emails.type` and `emails.primary` without brackets would both
      // hold.
      if (e->is_object() && Eval(f.children.front(), e->get_object(), p.attribute)) return true;
    }
    return false;
  }

  bool Leaf(const Filter& f, const boost::json::object& object, const Attribute* parent) const {
    const Place p = Locate(f.path, object, parent, schema_);
    if (p.attribute == nullptr) return false;
    const Attribute* leaf = p.sub != nullptr ? p.sub : p.attribute;
    const Attribute* descend = p.sub;
    // Only comparisons step down to "value". For "pr" the whole objects are collected, so any
    // non-empty member makes the attribute present.
    if (f.kind == Filter::Kind::kCompare && leaf->type == Type::kComplex) {
      leaf = leaf->Sub("value");
      if (leaf == nullptr) return false;
      descend = leaf;
    }
    std::vector<const boost::json::value*> values;
    // Without a container the list stays empty, so a missing parent object gives the same answers
    // as a missing attribute.
    if (p.container != nullptr) values = Collect(*p.container, *p.attribute, descend);
    if (f.kind == Filter::Kind::kPresent) {
      return std::any_of(values.begin(), values.end(),
                         [](const boost::json::value* v) { return Present(*v); });
    }
    // Covers a null on either side before types matter. A missing title is eq null and ne "x"; a
    // title of "x" is ne null and not eq null. Ordering and substring operators fail in these
    // cases.
    if (f.value.is_null() || values.empty()) {
      const bool unassigned = values.empty();
      if (f.op == CompareOp::kEq) return unassigned == f.value.is_null();
      if (f.op == CompareOp::kNe) return unassigned != f.value.is_null();
      return false;
    }
    // One matching value is enough, for "ne" too: the values "a" and "b" satisfy ne "a" through
    // "b", whereas not (eq "a") fails for them because "a" matches.
    return std::any_of(values.begin(), values.end(), [&](const boost::json::value* v) {
      return CompareOne(*v, f.op, f.value, *leaf);
    });
  }

  const ResourceSchema& schema_;
};

}  // namespace

bool Matches(const Filter& filter, const boost::json::object& resource,
             const ResourceSchema& schema) {
  // Gives no errors: a leaf whose path is unknown is merely false, so a caller that wants to
  // report it runs CheckFilter first.
  return Evaluator(schema).Eval(filter, resource, nullptr);
}

bool MatchesValue(const Filter& filter, const boost::json::object& value, const Attribute& parent,
                  const ResourceSchema& schema) {
  // Passing `parent` makes paths resolve as they do inside brackets, with `value` in the role of
  // one element.
  return Evaluator(schema).Eval(filter, value, &parent);
}

}  // namespace zandrel::scim
