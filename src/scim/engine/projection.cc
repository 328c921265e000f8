/*
 * Builds a reduced copy of a resource from the two comma-separated name lists of a query.
 * ParseProjection turns the lists into paths, and Project hands them to a Projector, which
 * resolves them against the schema once and then walks the resource. Each member goes through Keep
 * to Value, which decides on the whole attribute first and then on its sub-attributes; extension
 * objects take the same way through Members. The input resource is never changed, and the
 * Projector refers to the schema, which must outlive it.
 */
#include "scim/engine/projection.h"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/json/array.hpp>

#include "platform/text.h"

namespace zandrel::scim {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Error> Split(std::string_view list, std::string_view parameter,
                           std::vector<AttrPath>& out) {
  // A blank parameter counts as not given and leaves `out` empty, so it does not switch on
  // selection.
  if (Trim(list).empty()) return std::nullopt;
  while (true) {
    const std::size_t comma = list.find(',');
    // Without a comma, `comma` is npos and substr takes the whole rest, so the last name is
    // handled like the others: "userName, name.familyName" gives two paths.
    const std::string_view name = Trim(list.substr(0, comma));
    std::optional<AttrPath> path = ParseAttrPath(name);
    if (!path) {
      return BadRequest(kInvalidValue, std::string(parameter) + ": \"" + text::Printable(name, 64) +
                                           "\" is no attribute name");
    }
    out.push_back(std::move(*path));
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

std::vector<Target> Resolved(const std::vector<AttrPath>& paths, const ResourceSchema& schema) {
  std::vector<Target> out;
  for (const AttrPath& p : paths) {
    // Names that resolve to nothing are dropped here without an error.
    if (auto t = schema.Resolve(p)) out.push_back(*t);
  }
  return out;
}

class Projector {
 public:
  // `selecting_` looks at the names as given, not at those resolved: if `attributes` holds only
  // unknown names, `selected_` is empty but selection still applies, rather than falling back to
  // the default set.
  Projector(const Projection& p, const ResourceSchema& schema)
      : schema_(schema),
        selected_(Resolved(p.attributes, schema)),
        excluded_(Resolved(p.excluded, schema)),
        selecting_(!p.attributes.empty()) {}

  object Resource(const object& in) const {
    object out;
    for (const auto& m : in) {
      if (EqualsFold(m.key(), "schemas")) {
        out.insert(m);
        continue;
      }
      if (const Schema* ext = schema_.Extension(m.key())) {
        if (!m.value().is_object() || Whole(excluded_, ext)) continue;
        object inner = Members(m.value().get_object(), *ext, Whole(selected_, ext));
        if (!inner.empty()) out[m.key()] = std::move(inner);
        continue;
      }
      Keep(out, m, schema_.core, false);
    }
    return out;
  }

 private:
  static bool Whole(const std::vector<Target>& list, const Schema* ext) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Target& t) { return t.schema == ext && t.attribute == nullptr; });
  }
  static bool Named(const std::vector<Target>& list, const Attribute* a, const Attribute* sub) {
    // Attributes are compared by address, so the targets and the lookups must refer to the same
    // schema's attribute objects. A null `sub` asks whether the attribute itself was named whole.
    return std::any_of(list.begin(), list.end(),
                       [&](const Target& t) { return t.attribute == a && t.sub == sub; });
  }
  static bool AnySub(const std::vector<Target>& list, const Attribute* a) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Target& t) { return t.attribute == a && t.sub != nullptr; });
  }

  object Members(const object& in, const Schema& schema, bool whole) const {
    object out;
    for (const auto& m : in) Keep(out, m, schema, whole);
    return out;
  }

  void Keep(object& out, const boost::json::key_value_pair& m, const Schema& schema,
            bool whole) const {
    const Attribute* a = schema_.Find(schema, m.key());
    if (a == nullptr) {
      // An undescribed member cannot be matched with a selection, so it is copied only when there
      // is none.
      if (!selecting_) out.insert(m);
      return;
    }
    if (std::optional<value> v = Value(*a, m.value(), whole)) out[m.key()] = std::move(*v);
  }

  std::optional<value> Value(const Attribute& a, const value& v, bool whole) const {
    if (a.returned == Returned::kNever) return std::nullopt;
    const bool always = a.returned == Returned::kAlways;
    const bool named = whole || Named(selected_, &a, nullptr);
    // Naming the attribute whole wins over naming a part: "name,name.familyName" gives all default
    // parts of "name", while "name.familyName" alone gives just that one, plus parts returned
    // "always".
    const bool only_subs = !named && AnySub(selected_, &a);
    // Attributes returned "always" skip both the selection and the exclusion of the whole
    // attribute; their sub-attributes are still filtered below.
    if (!always) {
      if (selecting_ ? !(named || only_subs) : a.returned == Returned::kRequest)
        return std::nullopt;
      if (Named(excluded_, &a, nullptr)) return std::nullopt;
    }
    if (a.type != Type::kComplex) return v;
    auto keep_sub = [&](const Attribute& sub) {
      if (sub.returned == Returned::kNever) return false;
      if (sub.returned == Returned::kAlways) return true;
      // An attribute returned "always" is not narrowed to the parts named, because it would be
      // there without them.
      if (only_subs && !always) return Named(selected_, &a, &sub);
      if (Named(excluded_, &a, &sub)) return false;
      // A sub-attribute returned on request must be named itself; naming its parent is not enough.
      return sub.returned != Returned::kRequest || Named(selected_, &a, &sub);
    };
    auto project = [&](const object& element) {
      object out;
      for (const auto& m : element) {
        const Attribute* sub = a.Sub(m.key());
        if (sub == nullptr ? !(only_subs && !always) : keep_sub(*sub)) out.insert(m);
      }
      return out;
    };
    if (const object* o = v.if_object()) {
      object out = project(*o);
      // A complex value with nothing left is omitted rather than sent as {}; the list below
      // likewise loses its emptied elements, and is omitted when none remain.
      if (out.empty()) return std::nullopt;
      return value(std::move(out));
    }
    if (const array* list = v.if_array()) {
      array out;
      for (const value& e : *list) {
        if (!e.is_object()) {
          out.push_back(e);
          continue;
        }
        object p = project(e.get_object());
        if (!p.empty()) out.push_back(std::move(p));
      }
      if (out.empty()) return std::nullopt;
      return value(std::move(out));
    }
    // A complex attribute holding neither an object nor a list, such as null, has no parts to
    // filter and is copied as it is.
    return v;
  }

  const ResourceSchema& schema_;
  std::vector<Target> selected_;
  std::vector<Target> excluded_;
  bool selecting_;
};

}  // namespace

ScimResult<Projection> ParseProjection(std::string_view attributes,
                                       std::string_view excluded_attributes) {
  Projection p;
  // `attributes` is read first, so when both parameters are faulty its error is the one returned.
  if (auto e = Split(attributes, "attributes", p.attributes)) return *e;
  if (auto e = Split(excluded_attributes, "excludedAttributes", p.excluded)) return *e;
  return p;
}

object Project(const object& resource, const Projection& projection, const ResourceSchema& schema) {
  return Projector(projection, schema).Resource(resource);
}

}  // namespace zandrel::scim
