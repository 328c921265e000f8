#pragma once
// The attributes and excludedAttributes query parameters: which attributes
// of a resource a reply carries.
//
// Without either, a reply carries the attributes returned by default, those
// marked returned "always" and attributes the schema does not describe. With
// `attributes`, it carries only those named (a complex attribute named whole
// with its sub-attributes returned by default, or only the sub-attributes
// named, as in "name.familyName"; an extension's URN names all its default
// attributes) and those returned "always". `excludedAttributes` then takes
// away those it names, except attributes returned "always". Attributes
// returned "never" never appear; those returned "request" only when named
// in `attributes`. "schemas" is always kept, and an extension object left
// empty is dropped. Names compare without regard to case, with or without
// their schema's URN; names the schema does not know select nothing.
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "scim/engine/error.h"
#include "scim/engine/schema.h"

namespace zandrel::scim {

struct Projection {
  std::vector<AttrPath> attributes;
  std::vector<AttrPath> excluded;
};

// The two parameters as given (comma-separated, spaces around names
// allowed; empty when not given). invalidValue for a name that is no
// attribute path.
ScimResult<Projection> ParseProjection(std::string_view attributes,
                                       std::string_view excluded_attributes);

boost::json::object Project(const boost::json::object& resource, const Projection& projection,
                            const ResourceSchema& schema);

}  // namespace zandrel::scim
