#pragma once
// Filters of list queries and the value selections of PATCH paths: parsing
// into a tree, checking against a resource's description, evaluation on a
// resource, and translation to a SQL condition.
//
// Grammar (operators, keywords and attribute names without regard to case):
//   FILTER    = OR
//   OR        = AND *("or" AND)
//   AND       = UNARY *("and" UNARY)
//   UNARY     = "not" "(" FILTER ")" / "(" FILTER ")" / ATTREXP / VALUEPATH
//             / VALUEPATH "." subAttr ("pr" / compareOp compValue)
//   ATTREXP   = attrPath "pr" / attrPath compareOp compValue
//   VALUEPATH = attrPath "[" FILTER "]"   (not inside another value path;
//               the paths inside are sub-attributes of attrPath)
// `attr[F].sub op value` reads as `attr[F and sub op value]` (one value must
// hold both), e.g. `emails[type eq "work"].value eq "a@example.com"`.
//   compareOp = "eq" / "ne" / "co" / "sw" / "ew" / "gt" / "ge" / "lt" / "le"
//   compValue = false / null / true / number / string (JSON forms)
// Texts longer than kMaxFilterLength bytes, and nesting of parentheses, "not"
// and value paths deeper than kMaxFilterDepth, are refused.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/result.h"
#include "scim/engine/error.h"
#include "scim/engine/schema.h"

namespace zandrel::scim {

inline constexpr std::size_t kMaxFilterLength = 4096;
inline constexpr int kMaxFilterDepth = 32;

enum class CompareOp { kEq, kNe, kCo, kSw, kEw, kGt, kGe, kLt, kLe };

struct Filter {
  enum class Kind { kCompare, kPresent, kAnd, kOr, kNot, kValuePath };
  Kind kind = Kind::kPresent;
  AttrPath path;                  // kCompare, kPresent, kValuePath
  CompareOp op = CompareOp::kEq;  // kCompare
  boost::json::value value;       // kCompare: a string, number, boolean or null
  // kAnd, kOr: two or more; kNot: one; kValuePath: one, whose paths name
  // sub-attributes of `path`.
  std::vector<Filter> children;
};

// invalidFilter on any syntax error or a limit.
ScimResult<Filter> ParseFilter(std::string_view text);

// The tree as text, for logs and tests: and/or in parentheses, e.g.
// `(userName eq "a" or not (title pr))`, `emails[(type eq "work" and primary eq true)]`.
std::string ToString(const Filter& filter);

// invalidFilter when the filter names an attribute `schema` does not have,
// compares a complex attribute that has no "value" sub-attribute, orders
// (gt/ge/lt/le) booleans or binaries, uses co/sw/ew on other than strings,
// references, binaries and dateTimes, gives a value of another type than the
// attribute's (null is accepted by eq and ne), or puts a value path on an
// attribute that is not complex.
Result<void, Error> CheckFilter(const Filter& filter, const ResourceSchema& schema);

// Evaluation on `resource`. A multi-valued attribute matches when any value
// does; a complex attribute compared without a sub-attribute compares its
// "value" sub-attribute. Strings compare by bytes, ASCII letters folded unless
// the attribute is caseExact; dateTimes in time when both parse as
// xsd:dateTime (else as strings); numbers by value; booleans only eq/ne. An
// unassigned attribute (missing, null or an empty list) is the null value: it
// is eq null and ne any other value, and fails every other comparison. "pr"
// holds when a value is there and is not null, "" or empty. Attributes the
// schema does not know never match. Filters that CheckFilter refuses simply
// do not match.
bool Matches(const Filter& filter, const boost::json::object& resource,
             const ResourceSchema& schema);

// The same for a value filter (the filter of `attr[...]`), whose paths name
// sub-attributes of the complex attribute `parent`, on one of its values.
Result<void, Error> CheckValueFilter(const Filter& filter, const Attribute& parent);
bool MatchesValue(const Filter& filter, const boost::json::object& value, const Attribute& parent,
                  const ResourceSchema& schema);

// ---------------------------------------------------------------- SQL

// A database column for a single-valued attribute of a simple type.
struct Column {
  std::string name;  // as written into the SQL text
  Type type = Type::kString;
  bool case_exact = false;
};

// Attribute paths (core or extension, possibly with a sub-attribute of a
// single-valued complex attribute) mapped to columns by the caller. Copies
// share the description they were made from.
class ColumnMap {
 public:
  // Each pair is (path, column name). Fails when a path does not name a
  // single-valued attribute of a simple type of `schema`.
  static Result<ColumnMap> Make(const ResourceSchema& schema,
                                const std::vector<std::pair<std::string, std::string>>& columns);

  const Column* Find(const AttrPath& path) const;

 private:
  struct Entry {
    const Attribute* attribute;
    const Attribute* sub;
    Column column;
  };
  std::shared_ptr<const ResourceSchema> schema_;
  std::vector<Entry> entries_;
};

struct SqlWhere {
  std::string where;                // with one "?" per parameter
  std::vector<std::string> params;  // in order of the "?"
};

// The filter as a SQL condition when every part of it can be said in SQL
// over the mapped columns, else nullopt (the caller then filters with
// Matches). Values are only ever parameters. Each comparison is true or false
// for a NULL column, never NULL, so "not" keeps the meaning Matches gives it:
//   eq          (c is not null and c = ?)
//   ne          (c is null or c <> ?)
//   co, sw, ew  (c is not null and c like ? escape '\\'), with "\", "%" and
//               "_" of the value escaped
//   gt ge lt le (c is not null and c > ?) ...
//   pr          (c is not null and c <> '') for strings, c is not null else
//   not, and, or as themselves
// caseExact strings compare as "binary ?"; the others rely on a column
// collation that ignores case (a "_ci" one), which agrees with Matches for
// ASCII text without trailing spaces (such collations pad); gt/ge/lt/le on strings that are not
// caseExact are left to Matches (collations order punctuation differently). Booleans are parameters
// "1" and "0"; numbers their JSON text. Not translated: value paths, null values, dateTimes and
// binaries, unmapped attributes.
std::optional<SqlWhere> ToSql(const Filter& filter, const ColumnMap& columns);

// ---------------------------------------------------------------- paths

// The target of a PATCH operation: attrPath, or attrPath "[" FILTER "]"
// optionally followed by "." and a sub-attribute.
struct Path {
  AttrPath attr;
  std::optional<Filter> filter;  // the value selection, when given
  std::string sub;               // after the value selection, when given
};

// invalidPath on any syntax error, including the value selection's.
ScimResult<Path> ParsePath(std::string_view text);

}  // namespace zandrel::scim
