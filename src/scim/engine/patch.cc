#include "scim/engine/patch.h"

#include <algorithm>
#include <string>

#include "scim/engine/patch_values.h"

namespace zandrel::scim {
namespace {

using patch_detail::array;
using patch_detail::Erase;
using patch_detail::Guard;
using patch_detail::InvalidPath;
using patch_detail::InvalidValue;
using patch_detail::Key;
using patch_detail::KeySet;
using patch_detail::object;
using patch_detail::OnePrimary;
using patch_detail::Prepare;
using patch_detail::Put;
using patch_detail::Same;
using patch_detail::Unassigned;
using patch_detail::value;
using patch_detail::ValueIndex;

class Patcher {
 public:
  Patcher(object& resource, const ResourceSchema& schema) : res_(resource), schema_(schema) {}

  std::optional<Error> Do(const PatchOperation& op) {
    if (!op.path) return WithoutPath(op);
    return At(op.op, *op.path, op.value ? &*op.value : nullptr, false);
  }

 private:
  // The operation `kind` on `path` with `v` (nullptr: none given). `inside`:
  // the path is a member of a value (of an operation without a path, or of an
  // extension's object), where read-only attributes are passed over. A path
  // that names nothing the description has changes nothing.
  std::optional<Error> At(PatchKind kind, const Path& path, const value* v, bool inside) {
    const std::optional<Target> t = schema_.Resolve(path.attr);
    if (!t) {
      if (SubOfSimple(path.attr)) {
        return InvalidPath(Quote(path.attr.name) + " has no sub-attribute " + Quote(path.attr.sub));
      }
      return std::nullopt;
    }
    if (t->attribute == nullptr) {
      if (path.filter || !path.sub.empty()) return InvalidPath("a value filter on an extension");
      if (kind == PatchKind::kRemove || (v != nullptr && v->is_null())) {
        Erase(res_, t->schema->id);
        Sync(*t->schema);
        return std::nullopt;
      }
      if (v == nullptr || !v->is_object()) {
        return InvalidValue("the value for " + Quote(path.attr.text) + " must be an object");
      }
      return Members(kind, *t->schema, v->get_object());
    }
    if (inside && (t->attribute->mutability == Mutability::kReadOnly ||
                   (t->sub != nullptr && t->sub->mutability == Mutability::kReadOnly))) {
      return std::nullopt;
    }
    if (path.filter) return Filtered(kind, *t, path, v, inside);
    return Write(kind, *t, v);
  }

  // True when `path` names a sub-attribute of an attribute that has none.
  bool SubOfSimple(const AttrPath& path) const {
    if (path.sub.empty()) return false;
    const Schema* schema = path.urn.empty() || EqualsFold(path.urn, schema_.core.id)
                               ? &schema_.core
                               : schema_.Extension(path.urn);
    const Attribute* a = schema != nullptr ? schema_.Find(*schema, path.name) : nullptr;
    return a != nullptr && a->type != Type::kComplex;
  }

  std::optional<Error> WithoutPath(const PatchOperation& op) {
    if (op.op == PatchKind::kRemove) return BadRequest(kNoTarget, "remove needs a path");
    if (!op.value || !op.value->is_object()) {
      return InvalidValue("without a path the value must be an object of attributes");
    }
    for (const auto& m : op.value->get_object()) {
      if (EqualsFold(m.key(), "schemas")) continue;
      if (auto e = Member(op.op, m.key(), m.value(), nullptr)) return e;
    }
    return std::nullopt;
  }

  // The members of an extension's object.
  std::optional<Error> Members(PatchKind kind, const Schema& ext, const object& members) {
    for (const auto& m : members) {
      if (auto e = Member(kind, m.key(), m.value(), &ext)) return e;
    }
    return std::nullopt;
  }

  // A member of a value, applied as with its key as the path: an attribute's
  // name, or a longer path ("name.givenName", `emails[type eq "work"].value`,
  // a URN-qualified name, an extension's URN), relative to `ext` when given.
  // A key that is no path is invalidPath, unless it is a URN: an extension
  // the description does not know, whatever its form.
  std::optional<Error> Member(PatchKind kind, std::string_view key, const value& v,
                              const Schema* ext) {
    const std::string text = ext != nullptr ? ext->id + ":" + std::string(key) : std::string(key);
    if (schema_.Extension(text) != nullptr) {
      Path whole;
      whole.attr.text = text;
      return At(kind, whole, &v, true);
    }
    ScimResult<Path> path = ParsePath(text);
    if (!path) {
      if (key.size() > 4 && EqualsFold(key.substr(0, 4), "urn:")) return std::nullopt;
      return InvalidPath("invalid attribute path " + Quote(key));
    }
    return At(kind, *path, &v, true);
  }

  // The object holding `schema`'s attributes; made when `make`.
  object* Holder(const Schema& schema, bool make) {
    if (&schema == &schema_.core) return &res_;
    value* v = FindMember(res_, schema.id);
    if (v != nullptr && v->is_object()) return &v->get_object();
    if (!make) return nullptr;
    Put(res_, schema.id, object());
    return &FindMember(res_, schema.id)->get_object();
  }

  // Keeps "schemas" and an extension's object in step: an empty object goes,
  // and the URN is listed exactly when the object is there.
  void Sync(const Schema& ext) {
    if (&ext == &schema_.core) return;
    value* v = FindMember(res_, ext.id);
    if (v != nullptr && (!v->is_object() || v->get_object().empty())) {
      Erase(res_, ext.id);
      v = nullptr;
    }
    value* schemas = FindMember(res_, "schemas");
    if (schemas == nullptr || !schemas->is_array()) {
      if (v == nullptr) return;
      Put(res_, "schemas", array());
      schemas = FindMember(res_, "schemas");
    }
    array& list = schemas->get_array();
    const auto listed = std::find_if(list.begin(), list.end(), [&](const value& s) {
      return s.is_string() && EqualsFold(s.get_string(), ext.id);
    });
    if (v != nullptr && listed == list.end()) list.emplace_back(ext.id);
    if (v == nullptr && listed != list.end()) list.erase(listed);
  }

  // add/replace/remove of `t` (an attribute or a single-valued complex
  // attribute's sub-attribute) without a value filter.
  std::optional<Error> Write(PatchKind kind, const Target& t, const value* v) {
    const Attribute& a = *t.attribute;
    object* holder = Holder(*t.schema, kind != PatchKind::kRemove);
    if (holder == nullptr) return std::nullopt;  // removing from an absent extension
    if (t.sub == nullptr) {
      if (auto e = Assign(kind, *holder, a, v)) return e;
    } else {
      if (a.multi_valued) {
        return InvalidPath("a sub-attribute of the multi-valued " + Quote(a.name) +
                           " needs a value filter");
      }
      const value* found = FindMember(*holder, a.name);
      const value before = found != nullptr ? *found : value();
      object inner = found != nullptr && found->is_object() ? found->get_object() : object();
      if (auto e = Assign(kind, inner, *t.sub, v)) return e;
      return Store(t, *holder, before, inner.empty() ? value() : value(std::move(inner)));
    }
    Sync(*t.schema);
    return std::nullopt;
  }

  // Sets `t`'s attribute in `holder` to `after` (null: unassigned) once the
  // change from `before` passes its mutability.
  std::optional<Error> Store(const Target& t, object& holder, const value& before, value after) {
    const Attribute& a = *t.attribute;
    if (auto e = Guard(a, &before, &after)) return e;
    if (after.is_null()) {
      Erase(holder, a.name);
    } else {
      Put(holder, a.name, std::move(after));
    }
    Sync(*t.schema);
    return std::nullopt;
  }

  // add/replace/remove of attribute `a` in `holder`.
  std::optional<Error> Assign(PatchKind kind, object& holder, const Attribute& a, const value* v) {
    // `holder` is not changed before the end: `before` may refer into it.
    static const value kUnassigned;
    const value* found = FindMember(holder, a.name);
    const value& before = found != nullptr ? *found : kUnassigned;
    value after;  // null: unassigned
    if (kind == PatchKind::kRemove) {
      if (v != nullptr && !v->is_null() && a.multi_valued) {
        if (auto e = Without(a, before, *v, after)) return e;
      }
    } else {
      if (v == nullptr) return InvalidValue(Quote(a.name) + " needs a value");
      value given = *v;
      if (a.multi_valued && !given.is_array() && !given.is_null()) given = array{given};
      if (auto e = Prepare(a, given)) return e;
      if (a.multi_valued) {
        if (auto e = Values(kind, a, before, given, after)) return e;
      } else if (a.type == Type::kComplex && !given.is_null()) {
        object merged = before.is_object() ? before.get_object() : object();
        for (const auto& m : given.get_object()) {
          const Attribute& sub = *a.Sub(m.key());
          if (auto e = Assign(PatchKind::kReplace, merged, sub, &m.value())) return e;
        }
        if (!merged.empty()) after = std::move(merged);
      } else {
        after = std::move(given);
      }
    }
    if (auto e = Guard(a, &before, &after)) return e;
    if (Unassigned(&after)) {
      Erase(holder, a.name);
    } else {
      Put(holder, a.name, std::move(after));
    }
    return std::nullopt;
  }

  // The values of multi-valued `a` after add or replace of `given` (a list,
  // whose values are moved into the result).
  std::optional<Error> Values(PatchKind kind, const Attribute& a, const value& before, value& given,
                              value& after) {
    array list;
    if (kind == PatchKind::kAdd && before.is_array()) list = before.get_array();
    std::vector<bool> touched(list.size(), false);
    ValueIndex index(list, list.size() + (given.is_array() ? given.get_array().size() : 0));
    if (given.is_array()) {
      for (value& e : given.get_array()) {
        // A value already there is left as it is; a complex one with the
        // same "value" takes the sub-attributes given.
        const std::optional<std::size_t> same = index.Find(e);
        if (!same) {
          list.push_back(std::move(e));
          touched.push_back(true);
          index.Added();
        } else if (e.is_object() && list[*same].is_object()) {
          for (const auto& m : e.get_object()) Put(list[*same].get_object(), m.key(), m.value());
          index.Changed(*same);
          touched[*same] = true;
        }
      }
    }
    if (auto err = OnePrimary(a, list, touched)) return err;
    if (!list.empty()) after = std::move(list);
    return std::nullopt;
  }

  // The values of multi-valued `a` without those given in `v`.
  std::optional<Error> Without(const Attribute& a, const value& before, const value& v,
                               value& after) {
    value given = v.is_array() ? v : value(array{v});
    if (auto e = Prepare(a, given)) return e;
    KeySet keys(given.get_array().size());
    for (const value& g : given.get_array()) {
      const value* key = Key(g);
      if (Unassigned(key))
        return InvalidValue("a value to remove from " + Quote(a.name) + " has no \"value\"");
      keys.Insert(*key);
    }
    array list = before.is_array() ? before.get_array() : array();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const value& e) {
                                const value* key = Key(e);
                                return !Unassigned(key) && keys.Contains(*key);
                              }),
               list.end());
    if (!list.empty()) after = std::move(list);
    return std::nullopt;
  }

  // add/replace/remove through the value filter of `path` (with `v`, as At).
  std::optional<Error> Filtered(PatchKind kind, const Target& t, const Path& path, const value* v,
                                bool inside) {
    const Attribute& a = *t.attribute;
    if (!a.multi_valued || a.type != Type::kComplex || t.sub != nullptr) {
      return InvalidPath("a value filter needs a multi-valued complex attribute, not " +
                         Quote(path.attr.text));
    }
    if (auto e = CheckValueFilter(*path.filter, a); !e) {
      return InvalidPath(e.Err().detail);
    }
    const Attribute* sub = nullptr;
    if (!path.sub.empty()) {
      sub = a.Sub(path.sub);
      if (sub == nullptr) return std::nullopt;  // names nothing the description has
      if (inside && sub->mutability == Mutability::kReadOnly) return std::nullopt;
    }
    if (kind != PatchKind::kRemove && v == nullptr) {
      return InvalidValue(Quote(a.name) + " needs a value");
    }
    object* holder = Holder(*t.schema, false);
    const value* found = holder != nullptr ? FindMember(*holder, a.name) : nullptr;
    const value before = found != nullptr ? *found : value();
    array list = before.is_array() ? before.get_array() : array();
    std::vector<bool> touched(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) {
      touched[i] =
          list[i].is_object() && MatchesValue(*path.filter, list[i].get_object(), a, schema_);
    }
    const bool none = std::find(touched.begin(), touched.end(), true) == touched.end();
    if (none && (kind == PatchKind::kRemove || v->is_null())) {
      return BadRequest(kNoTarget, "the filter on " + Quote(a.name) + " matches no value");
    }
    value given;  // the whole value given for the filtered ones
    if (kind != PatchKind::kRemove && sub == nullptr) {
      given = *v;
      if (auto e = Prepare(a, given, true)) return e;
      if (!given.is_object())
        return InvalidValue("the value for " + Quote(a.name) + " must be an object");
    }
    // Writes the operation into one value: its sub-attribute, or the value
    // given merged into it (replacing it wholly for replace).
    const auto write = [&](object& element) -> std::optional<Error> {
      if (sub != nullptr) return Assign(kind, element, *sub, v);
      if (kind == PatchKind::kReplace) element.clear();
      for (const auto& m : given.get_object()) {
        if (auto e = Assign(PatchKind::kReplace, element, *a.Sub(m.key()), &m.value())) return e;
      }
      return std::nullopt;
    };
    array kept;
    std::vector<bool> kept_touched;
    if (none) {
      // add and replace make the value the filter describes, with what is
      // given in place of what is compared.
      object element;
      if (!Described(*path.filter, a, element)) {
        return BadRequest(kNoTarget, "the filter on " + Quote(a.name) + " matches no value");
      }
      if (sub != nullptr) {
        Erase(element, sub->name);
      } else {
        for (const auto& m : given.get_object()) Erase(element, a.Sub(m.key())->name);
      }
      object compared = std::move(element);
      element = object();
      if (auto e = write(element)) return e;
      for (auto& m : compared) element.emplace(m.key(), std::move(m.value()));
      value made = std::move(element);
      if (auto e = Prepare(a, made, true)) return e;
      if (made.get_object().empty()) return std::nullopt;
      kept = std::move(list);
      kept_touched.assign(kept.size(), false);
      kept.push_back(std::move(made));
      kept_touched.push_back(true);
      holder = Holder(*t.schema, true);
    }
    for (std::size_t i = 0; !none && i < list.size(); ++i) {
      if (!touched[i]) {
        kept.push_back(std::move(list[i]));
        kept_touched.push_back(false);
        continue;
      }
      if (sub == nullptr && kind == PatchKind::kRemove) continue;
      object element = std::move(list[i].get_object());
      if (auto e = write(element)) return e;
      if (element.empty()) continue;
      kept.push_back(std::move(element));
      kept_touched.push_back(true);
    }
    if (auto e = OnePrimary(a, kept, kept_touched)) return e;
    return Store(t, *holder, before, kept.empty() ? value() : value(std::move(kept)));
  }

  // Fills `out` with the value a value filter of `a` describes, when the
  // filter is an "eq" comparison of a simple sub-attribute with a value other
  // than null, or several of them joined by "and": the sub-attributes with
  // those values. False for any other filter, and for one that gives a
  // sub-attribute two values.
  static bool Described(const Filter& f, const Attribute& a, object& out) {
    if (f.kind == Filter::Kind::kAnd) {
      return std::all_of(f.children.begin(), f.children.end(),
                         [&](const Filter& c) { return Described(c, a, out); });
    }
    if (f.kind != Filter::Kind::kCompare || f.op != CompareOp::kEq || f.value.is_null() ||
        !f.path.urn.empty() || !f.path.sub.empty()) {
      return false;
    }
    const Attribute* sub = a.Sub(f.path.name);
    if (sub == nullptr || sub->type == Type::kComplex) return false;
    if (const value* there = FindMember(out, sub->name)) return *there == f.value;
    out[sub->name] = f.value;
    return true;
  }

  object& res_;
  const ResourceSchema& schema_;
};

}  // namespace

Result<void, Error> Apply(object& resource, const std::vector<PatchOperation>& operations,
                          const ResourceSchema& schema) {
  object work = resource;
  Patcher patcher(work, schema);
  for (const PatchOperation& op : operations) {
    if (auto e = patcher.Do(op)) return *e;
  }
  resource = std::move(work);
  return {};
}

}  // namespace zandrel::scim
