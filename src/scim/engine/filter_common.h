#pragma once
// What the four jobs on a filter share: filter_parse.cc (text to tree),
// filter_check.cc (tree against a resource's description), filter_match.cc
// (tree on a resource) and filter_sql.cc (tree to a SQL condition). Only
// those files include this; the rest of the agent sees filter.h.
#include <string_view>

#include <boost/json/object.hpp>

#include "scim/engine/filter.h"
#include "scim/engine/schema.h"

namespace zandrel::scim::filter_detail {

struct OpName {
  std::string_view name;
  CompareOp op;
};
inline constexpr OpName kOps[] = {
    {"eq", CompareOp::kEq}, {"ne", CompareOp::kNe}, {"co", CompareOp::kCo},
    {"sw", CompareOp::kSw}, {"ew", CompareOp::kEw}, {"gt", CompareOp::kGt},
    {"ge", CompareOp::kGe}, {"lt", CompareOp::kLt}, {"le", CompareOp::kLe},
};

inline std::string_view Name(CompareOp op) {
  for (const OpName& o : kOps) {
    if (o.op == op) return o.name;
  }
  return "eq";
}

inline bool IsOrdering(CompareOp op) {
  return op == CompareOp::kGt || op == CompareOp::kGe || op == CompareOp::kLt ||
         op == CompareOp::kLe;
}
inline bool IsSubstring(CompareOp op) {
  return op == CompareOp::kCo || op == CompareOp::kSw || op == CompareOp::kEw;
}

// Where a filter's path points: the object holding the attribute, the
// attribute and its sub-attribute.
struct Place {
  const boost::json::object* container = nullptr;  // nullptr: nothing there
  const Attribute* attribute = nullptr;            // nullptr: unknown
  const Attribute* sub = nullptr;
};

// `path` in `object`: a sub-attribute of `parent` inside a value filter
// (where paths name only those), else an attribute of `schema`.
Place Locate(const AttrPath& path, const boost::json::object& object, const Attribute* parent,
             const ResourceSchema& schema);

}  // namespace zandrel::scim::filter_detail
