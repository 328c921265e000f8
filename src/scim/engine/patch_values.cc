/*
 * Fits JSON values to an attribute's description, decides whether a change from one value to
 * another is allowed, and stores or removes members whatever the case of their names. Prepare
 * rewrites a value in place into the form that is kept, and Guard compares two values without
 * changing either. OnePrimary recognises only real booleans, so it relies on Prepare having turned
 * the text "true" into one. The functions share no state; where they return an optional Error, an
 * empty one means success.
 */
#include "scim/engine/patch_values.h"

#include <algorithm>

namespace zandrel::scim::patch_detail {
namespace {

// True when `v` is a boolean's text: "true" or "false" in any letter case.
std::optional<bool> BooleanText(const value& v) {
  if (!v.is_string()) return std::nullopt;
  if (EqualsFold(v.get_string(), "true")) return true;
  if (EqualsFold(v.get_string(), "false")) return false;
  return std::nullopt;
}

// True when a complex value of `parent` keeps its sub-attribute `sub`: one
// the description has, and not a read-only one of an attribute that may be
// written (a client sends those back as it read them).
bool Kept(const Attribute& parent, const Attribute* sub) {
  // Under a read-only parent the read-only sub-attributes stay, since without them an unchanged
  // value would look changed to Guard.
  return sub != nullptr &&
         (sub->mutability != Mutability::kReadOnly || parent.mutability == Mutability::kReadOnly);
}

bool IsPrimary(const value& v) {
  const object* o = v.if_object();
  const value* p = o != nullptr ? FindMember(*o, "primary") : nullptr;
  return p != nullptr && p->is_bool() && p->get_bool();
}

}  // namespace

Error InvalidValue(std::string detail) { return BadRequest(kInvalidValue, std::move(detail)); }
Error InvalidPath(std::string detail) { return BadRequest(kInvalidPath, std::move(detail)); }

// Unassigned: missing, null or an empty array.
bool Unassigned(const value* v) {
  return v == nullptr || v->is_null() || (v->is_array() && v->get_array().empty());
}

bool Same(const value* a, const value* b) {
  // Missing, null and [] count as the same state, so going from one to another is no change.
  if (Unassigned(a) || Unassigned(b)) return Unassigned(a) && Unassigned(b);
  return *a == *b;
}

void Erase(object& o, std::string_view name) {
  for (auto it = o.begin(); it != o.end();) {
    // Erasing moves the object's last member into the gap, and the returned iterator points at
    // that spot, so the moved member is tested too; the order of members may change.
    it = EqualsFold(it->key(), name) ? o.erase(it) : std::next(it);
  }
}

// Sets `name` to `v`, replacing a key of another spelling.
void Put(object& o, std::string_view name, value v) {
  if (auto it = o.find(name); it != o.end()) {
    it->value() = std::move(v);
    return;
  }
  Erase(o, name);
  o[name] = std::move(v);
}

std::optional<Error> Prepare(const Attribute& a, value& v, bool element) {
  if (v.is_null()) return std::nullopt;
  if (a.multi_valued && !element) {
    if (!v.is_array()) return InvalidValue(Quote(a.name) + " takes a list of values");
    array& list = v.get_array();
    bool emptied = false;
    for (value& e : list) {
      if (e.is_null()) return InvalidValue(Quote(a.name) + " holds a null value");
      // Remembers whether the element held anything before its unknown and read-only members were
      // dropped: {"foo":1} with an undescribed "foo" becomes {} and marks the list for clearing
      // out.
      const bool had = e.is_object() && !e.get_object().empty();
      if (auto err = Prepare(a, e, true)) return err;
      emptied = emptied || (had && e.get_object().empty());
    }
    if (emptied) {
      list.erase(
          std::remove_if(list.begin(), list.end(),
                         [](const value& e) { return e.is_object() && e.get_object().empty(); }),
          list.end());
    }
    return std::nullopt;
  }
  bool fits = false;
  switch (a.type) {
    case Type::kBoolean:
      if (const std::optional<bool> b = BooleanText(v)) v = *b;
      fits = v.is_bool();
      break;
    case Type::kInteger:
      fits = v.is_int64() || v.is_uint64();
      break;
    case Type::kDecimal:
      fits = v.is_number();
      break;
    case Type::kComplex: {
      if (!v.is_object()) break;
      object& o = v.get_object();
      // The object is rebuilt only when something must go. Afterwards each member has a
      // description, which the dereference of a.Sub in the next loop depends on.
      const bool drop =
          std::any_of(o.begin(), o.end(), [&](const auto& m) { return !Kept(a, a.Sub(m.key())); });
      if (drop) {
        object kept;
        for (auto& m : o) {
          if (Kept(a, a.Sub(m.key()))) kept.emplace(m.key(), std::move(m.value()));
        }
        o = std::move(kept);
      }
      for (auto& m : o) {
        if (auto err = Prepare(*a.Sub(m.key()), m.value())) return err;
      }
      fits = true;
      break;
    }
    case Type::kDateTime:
      fits = v.is_string() && ParseDateTime(v.get_string()).has_value();
      break;
    default:
      fits = v.is_string();
      break;
  }
  if (!fits) return InvalidValue("the value of " + Quote(a.name) + " is of another type");
  return std::nullopt;
}

// mutability unless `a` may go from `before` to `after`.
std::optional<Error> Guard(const Attribute& a, const value* before, const value* after) {
  // This test comes first so that sending back an equal value passes even for a read-only or
  // immutable attribute.
  if (Same(before, after)) return std::nullopt;
  if (a.mutability == Mutability::kReadOnly) {
    return BadRequest(kMutability, Quote(a.name) + " is read-only");
  }
  // An immutable attribute may be set once, while it is unassigned; after that a different value,
  // or none, is refused.
  if (a.mutability == Mutability::kImmutable && !Unassigned(before)) {
    return BadRequest(kMutability, Quote(a.name) + " is immutable");
  }
  if (a.required && Unassigned(after)) {
    return BadRequest(kMutability, Quote(a.name) + " is required");
  }
  return std::nullopt;
}

// The "value" sub-attribute of a complex value, or the value itself.
const value* Key(const value& v) {
  if (const object* o = v.if_object()) return FindMember(*o, "value");
  return &v;
}

// `touched` needs an entry for each position of `list`. With two primary values of which only the
// second was touched, the second stays primary and the first is set to false; if neither was
// touched, the list is left as it is.
std::optional<Error> OnePrimary(const Attribute& a, array& list, const std::vector<bool>& touched) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!touched[i] || !IsPrimary(list[i])) continue;
    if (chosen) return InvalidValue("more than one value of " + Quote(a.name) + " is primary");
    chosen = i;
  }
  if (!chosen) return std::nullopt;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != *chosen && IsPrimary(list[i])) Put(list[i].get_object(), "primary", false);
  }
  return std::nullopt;
}

}  // namespace zandrel::scim::patch_detail
