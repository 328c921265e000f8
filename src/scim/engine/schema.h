#pragma once
// Descriptions of resource attributes and their characteristics, in one table
// that both the schema documents (the JSON served for a schema) and the
// protocol engine (filters, PATCH, projection) read.
//
// A resource is described by a ResourceSchema: its core schema plus the
// extension schemas it may carry. The common attributes (id, externalId,
// meta, schemas) belong to every core schema without being listed in it.
//
// Attribute names compare without regard to ASCII letter case. A path is
// written [URN ":"] name ["." sub-attribute]; a URN prefix names the core
// schema or an extension, and a path equal to an extension's URN names the
// extension's whole object, which a resource keeps under that URN as key.
//
// Plain values; the lookups return pointers into the tables they were called
// on, valid while those live unchanged.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace zandrel::scim {

enum class Type { kString, kBoolean, kDecimal, kInteger, kDateTime, kBinary, kReference, kComplex };
enum class Mutability { kReadWrite, kReadOnly, kImmutable, kWriteOnly };
enum class Returned { kDefault, kAlways, kNever, kRequest };
enum class Uniqueness { kNone, kServer, kGlobal };

struct Attribute {
  std::string name{};
  Type type = Type::kString;
  bool multi_valued = false;
  bool required = false;
  bool case_exact = false;
  Mutability mutability = Mutability::kReadWrite;
  Returned returned = Returned::kDefault;
  Uniqueness uniqueness = Uniqueness::kNone;
  // Members with initializers, so that tables may leave them out of
  // designated initializers.
  std::vector<std::string> canonical_values{};
  std::vector<std::string> reference_types{};  // for kReference: "User", "Group", "external", "uri"
  std::vector<Attribute> sub_attributes{};     // for kComplex
  std::string description{};

  // The sub-attribute called `name`, or nullptr.
  const Attribute* Sub(std::string_view name) const;
};

struct Schema {
  std::string id{};  // the URN
  std::string name{};
  std::string description{};
  std::vector<Attribute> attributes{};

  const Attribute* Find(std::string_view name) const;
};

// id, externalId, meta and schemas.
const std::vector<Attribute>& CommonAttributes();

// An attribute path as written. `text` is the whole path; `urn` is what comes
// before the last ':' (empty without a URN prefix), `name` what follows up to
// the first '.', `sub` the rest (empty when none).
struct AttrPath {
  std::string text;
  std::string urn;
  std::string name;
  std::string sub;
};

// Splits and checks `text`: names are ALPHA *(ALPHA / DIGIT / "-" / "_"), or
// "$ref"; a URN starts with "urn:". nullopt when the text is no path.
std::optional<AttrPath> ParseAttrPath(std::string_view text);

// True when `name` is an attribute name by the rule above.
bool IsAttrName(std::string_view name);

// Where a path points in a resource's description.
struct Target {
  const Schema* schema = nullptr;  // the core schema or an extension
  bool extension = false;
  const Attribute* attribute = nullptr;  // nullptr: the extension's whole object
  const Attribute* sub = nullptr;        // the sub-attribute, or nullptr
};

struct ResourceSchema {
  Schema core{};
  std::vector<Schema> extensions{};

  // Paths without a URN name core (or common) attributes; extension
  // attributes need their URN. nullopt for unknown schemas or attributes, and
  // for a sub-attribute of an attribute that is not complex.
  std::optional<Target> Resolve(const AttrPath& path) const;
  // The extension whose URN is `urn`, or nullptr.
  const Schema* Extension(std::string_view urn) const;
  // The attribute called `name` in `schema` (for the core schema also among
  // the common attributes), or nullptr.
  const Attribute* Find(const Schema& schema, std::string_view name) const;
};

// The schema's JSON: id, name, description and attributes with every
// characteristic ("type", "multiValued", "required", "caseExact",
// "mutability", "returned", "uniqueness"; "canonicalValues" when set,
// "referenceTypes" for references, "subAttributes" for complex ones). The
// caller adds "meta".
boost::json::object ToJson(const Schema& schema);

// ---------------------------------------------------------------- helpers

// A point in time: seconds since 1970-01-01T00:00:00Z and nanoseconds.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

// An xsd:dateTime, YYYY-MM-DDThh:mm:ss[.fraction][Z|+hh:mm|-hh:mm] (no zone
// is UTC), or nullopt.
std::optional<Instant> ParseDateTime(std::string_view text);

// ASCII case-insensitive equality (text::EqualsIgnoringCase), the engine's
// rule for attribute names, URNs and keywords.
bool EqualsFold(std::string_view a, std::string_view b);

// The member of `object` whose key equals `key` (an exact match first, else
// one without regard to case), or nullptr.
boost::json::value* FindMember(boost::json::object& object, std::string_view key);
const boost::json::value* FindMember(const boost::json::object& object, std::string_view key);

// The object holding the attributes of `target.schema` in `resource`: the
// resource itself, or the extension object (nullptr when there is none).
const boost::json::object* Container(const boost::json::object& resource, const Target& target);

}  // namespace zandrel::scim
