/*
 * Turns attribute paths into pointers into the schema tables, and writes those same tables out as
 * JSON. ParseAttrPath splits a path, ResourceSchema::Resolve matches the parts against the core
 * schema, the common attributes and the extensions, and Container uses the resulting Target to
 * pick the JSON object that holds the values. Name and URN lookups go through EqualsFold, so
 * letter case never decides a match. ParseDateTime stands apart and reduces a timestamp to a
 * comparable Instant.
 */
#include "scim/engine/schema.h"

#include <boost/json/array.hpp>

#include "platform/text.h"

namespace zandrel::scim {
namespace {

using text::AsciiLower;
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first match wins, so a later attribute whose name differs only in case is unreachable. The
// pointer goes into the vector and dies when that reallocates.
const Attribute* FindIn(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const Attribute& a : attributes) {
    if (EqualsFold(a.name, name)) return &a;
  }
  return nullptr;
}

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kString:
      return "string";
    case Type::kBoolean:
      return "boolean";
    case Type::kDecimal:
      return "decimal";
    case Type::kInteger:
      return "integer";
    case Type::kDateTime:
      return "dateTime";
    case Type::kBinary:
      return "binary";
    case Type::kReference:
      return "reference";
    case Type::kComplex:
      return "complex";
  }
  // Reached only by a value that no case lists; the fallback is the default that Attribute itself
  // starts with.
  return "string";
}

std::string_view MutabilityName(Mutability m) {
  switch (m) {
    case Mutability::kReadWrite:
      return "readWrite";
    case Mutability::kReadOnly:
      return "readOnly";
    case Mutability::kImmutable:
      return "immutable";
    case Mutability::kWriteOnly:
      return "writeOnly";
  }
  return "readWrite";
}

std::string_view ReturnedName(Returned r) {
  switch (r) {
    case Returned::kDefault:
      return "default";
    case Returned::kAlways:
      return "always";
    case Returned::kNever:
      return "never";
    case Returned::kRequest:
      return "request";
  }
  return "default";
}

std::string_view UniquenessName(Uniqueness u) {
  switch (u) {
    case Uniqueness::kNone:
      return "none";
    case Uniqueness::kServer:
      return "server";
    case Uniqueness::kGlobal:
      return "global";
  }
  return "none";
}

boost::json::array Strings(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

boost::json::object AttributeJson(const Attribute& a) {
  boost::json::object o;
  o["name"] = a.name;
  o["type"] = TypeName(a.type);
  o["multiValued"] = a.multi_valued;
  o["description"] = a.description;
  o["required"] = a.required;
  o["caseExact"] = a.case_exact;
  // Left out when empty, whereas referenceTypes and subAttributes below depend on the type alone
  // and may be written as empty arrays.
  if (!a.canonical_values.empty()) o["canonicalValues"] = Strings(a.canonical_values);
  if (a.type == Type::kReference) o["referenceTypes"] = Strings(a.reference_types);
  o["mutability"] = MutabilityName(a.mutability);
  o["returned"] = ReturnedName(a.returned);
  o["uniqueness"] = UniquenessName(a.uniqueness);
  if (a.type == Type::kComplex) {
    boost::json::array subs;
    // Recursion ends at attributes that are not complex.
    for (const Attribute& s : a.sub_attributes) subs.emplace_back(AttributeJson(s));
    o["subAttributes"] = std::move(subs);
  }
  return o;
}

// Days from 1970-01-01 in the Gregorian calendar, counting years from March so that a leap day
// falls at the year's end. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080,
// and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399, never a negative yoe.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps in unsigned arithmetic and the sum wraps back: March gives 0, April 1, February
  // 11. April 1 is then (153 + 2) / 5 = 31 days after March 1.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<Instant> ParseDateTime(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly n digits at the shared cursor i. A failure may leave i partway, which is
  // harmless because each caller then gives up.
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  // Folds the input, not c, so c must be given in lower case: 't' accepts both "T" and "t".
  auto expect = [&](char c) { return i < s.size() && AsciiLower(s[i++]) == c; };
  int year, month, day, hour, minute, second;
  // The chain stops at the first mismatch, so the six ints may be read only once all of it has
  // passed.
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('t') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return std::nullopt;
  }
  // Second 60 admits a leap second; 23:59:60 yields the same seconds as 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    // Worth of the first fraction digit in nanoseconds: ".25" adds 200000000 and 50000000. After
    // nine digits scale is 0, so further digits are consumed but cut off.
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && AsciiLower(s[i]) == 'z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus its offset is UTC: 12:00:00+02:00 has offset 7200 and becomes 10:00:00.
  return Instant{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

bool EqualsFold(std::string_view a, std::string_view b) { return text::EqualsIgnoringCase(a, b); }

boost::json::value* FindMember(boost::json::object& object, std::string_view key) {
  // Exact lookup goes first, so among keys that differ only in case the one spelled as asked wins;
  // otherwise the first in the object's order does.
  if (auto it = object.find(key); it != object.end()) return &it->value();
  for (auto& member : object) {
    if (EqualsFold(member.key(), key)) return &member.value();
  }
  return nullptr;
}

const boost::json::value* FindMember(const boost::json::object& object, std::string_view key) {
  // The cast is sound because the other overload only reads, and the result becomes const again.
  return FindMember(const_cast<boost::json::object&>(object), key);
}

const Attribute* Attribute::Sub(std::string_view n) const { return FindIn(sub_attributes, n); }

const Attribute* Schema::Find(std::string_view n) const { return FindIn(attributes, n); }

const std::vector<Attribute>& CommonAttributes() {
  // Built once, on the first call, and kept until the program ends, so pointers into it outlive
  // any ResourceSchema.
  static const std::vector<Attribute> common = [] {
    const auto ro = Mutability::kReadOnly;
    std::vector<Attribute> v;
    // Designated initializers must follow the order in which Attribute declares its members;
    // description therefore comes last.
    v.push_back({.name = "id",
                 .case_exact = true,
                 .mutability = ro,
                 .returned = Returned::kAlways,
                 .uniqueness = Uniqueness::kServer,
                 .description = "Unique identifier of the resource, set by the service provider."});
    v.push_back({.name = "externalId",
                 .case_exact = true,
                 .description = "Identifier of the resource as the provisioning client knows it."});
    v.push_back({.name = "schemas",
                 .type = Type::kReference,
                 .multi_valued = true,
                 .case_exact = true,
                 .mutability = ro,
                 .returned = Returned::kAlways,
                 .reference_types = {"uri"},
                 .description = "The URNs of the schemas the resource carries."});
    v.push_back({.name = "meta",
                 .type = Type::kComplex,
                 .mutability = ro,
                 .sub_attributes =
                     {
                         {.name = "resourceType", .case_exact = true, .mutability = ro},
                         {.name = "created", .type = Type::kDateTime, .mutability = ro},
                         {.name = "lastModified", .type = Type::kDateTime, .mutability = ro},
                         {.name = "location",
                          .type = Type::kReference,
                          .case_exact = true,
                          .mutability = ro,
                          .reference_types = {"uri"}},
                         {.name = "version", .case_exact = true, .mutability = ro},
                     },
                 .description = "Resource metadata."});
    return v;
  }();
  return common;
}

bool IsAttrName(std::string_view name) {
  // Needs its own test because '$' would fail the letter check below.
  if (EqualsFold(name, "$ref")) return true;
  if (name.empty() || !IsAlpha(name[0])) return false;
  for (char c : name) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The dot is sought only after the last colon, so dots inside a URN do not split it:
// "urn:a:2.0:User" gives urn "urn:a:2.0" and name "User".
std::optional<AttrPath> ParseAttrPath(std::string_view text) {
  AttrPath path;
  path.text = std::string(text);
  std::string_view rest = text;
  if (text.size() > 4 && EqualsFold(text.substr(0, 4), "urn:")) {
    const std::size_t colon = text.rfind(':');
    path.urn = std::string(text.substr(0, colon));
    rest = text.substr(colon + 1);
  }
  const std::size_t dot = rest.find('.');
  path.name = std::string(rest.substr(0, dot));
  if (dot != std::string_view::npos) path.sub = std::string(rest.substr(dot + 1));
  if (!IsAttrName(path.name)) return std::nullopt;
  // Tests dot rather than path.sub, so that "name." is refused. A second dot, as in "a.b.c",
  // leaves "b.c" in sub and fails here too.
  if (dot != std::string_view::npos && !IsAttrName(path.sub)) return std::nullopt;
  for (char c : path.urn) {
    if (c <= ' ' || c == '"' || c == '(' || c == ')' || c == '[' || c == ']') return std::nullopt;
  }
  return path;
}

const Schema* ResourceSchema::Extension(std::string_view urn) const {
  for (const Schema& e : extensions) {
    if (EqualsFold(e.id, urn)) return &e;
  }
  return nullptr;
}

const Attribute* ResourceSchema::Find(const Schema& schema, std::string_view name) const {
  if (const Attribute* a = schema.Find(name)) return a;
  // Compares addresses, not URNs: a copy of core would not reach the common attributes. An
  // attribute listed in core hides a common one of the same name.
  if (&schema == &core) return FindIn(CommonAttributes(), name);
  return nullptr;
}

std::optional<Target> ResourceSchema::Resolve(const AttrPath& path) const {
  Target t;
  // Must come before the split parts are used: ParseAttrPath has cut an extension's URN at its
  // last colon, and only text still holds it whole. The attribute stays nullptr here.
  if (const Schema* whole = Extension(path.text)) {
    t.schema = whole;
    t.extension = true;
    return t;
  }
  if (path.urn.empty() || EqualsFold(path.urn, core.id)) {
    t.schema = &core;
  } else if (const Schema* e = Extension(path.urn)) {
    t.schema = e;
    t.extension = true;
  } else {
    return std::nullopt;
  }
  t.attribute = Find(*t.schema, path.name);
  if (t.attribute == nullptr) return std::nullopt;
  if (!path.sub.empty()) {
    if (t.attribute->type != Type::kComplex) return std::nullopt;
    t.sub = t.attribute->Sub(path.sub);
    if (t.sub == nullptr) return std::nullopt;
  }
  return t;
}

// For an extension, nullptr covers both a missing member and one that is not an object. The result
// points into resource.
const boost::json::object* Container(const boost::json::object& resource, const Target& target) {
  if (!target.extension) return &resource;
  const boost::json::value* v = FindMember(resource, target.schema->id);
  return v != nullptr ? v->if_object() : nullptr;
}

// Writes only the attributes the schema lists itself, so the common ones do not appear.
boost::json::object ToJson(const Schema& schema) {
  boost::json::object o;
  o["id"] = schema.id;
  o["name"] = schema.name;
  o["description"] = schema.description;
  boost::json::array attributes;
  for (const Attribute& a : schema.attributes) attributes.emplace_back(AttributeJson(a));
  o["attributes"] = std::move(attributes);
  return o;
}

}  // namespace zandrel::scim
