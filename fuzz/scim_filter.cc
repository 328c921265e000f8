// The SCIM filter parser, with what runs on a parsed filter: the checks
// against the user and group descriptions, evaluation on a user and a group,
// and the SQL condition over the columns the list queries use. The input is
// the filter's text; it is also read as a PATCH path.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "check.h"
#include "scim/engine/filter.h"
#include "scim_resources.h"

namespace {

namespace json = boost::json;
namespace scim = zandrel::scim;
using zandrel::fuzz::Require;
using zandrel::fuzz::ScimKind;

// The column maps of ScimKinds(), in its order.
const std::vector<scim::ColumnMap>& Columns() {
  static const std::vector<scim::ColumnMap> maps = [] {
    std::vector<scim::ColumnMap> out;
    for (const ScimKind& kind : zandrel::fuzz::ScimKinds()) {
      auto made = scim::ColumnMap::Make(kind.schema, kind.columns);
      Require(made.Ok(), "every column path names a simple attribute");
      out.push_back(std::move(*made));
    }
    return out;
  }();
  return maps;
}

// A SQL condition holds no text of the filter: only column names, operators,
// "?" for every parameter and the two fixed literals.
void CheckSql(const scim::SqlWhere& sql) {
  Require(static_cast<std::size_t>(std::count(sql.where.begin(), sql.where.end(), '?')) ==
              sql.params.size(),
          "a SQL condition has one \"?\" per parameter");
  std::string rest = sql.where;
  for (const std::string_view fixed : {"escape '\\\\'", "<> ''"}) {
    for (std::size_t at = rest.find(fixed); at != std::string::npos; at = rest.find(fixed)) {
      rest.erase(at, fixed.size());
    }
  }
  Require(rest.find_first_of("'\"`;#\\") == std::string::npos,
          "a SQL condition has no literal but the fixed ones");
}

// `f` on one resource type; `reread` is the tree read back from f's text
// (when it reads), which must mean the same.
void CheckOn(const scim::Filter& f, const scim::Filter* reread, const ScimKind& kind,
             const scim::ColumnMap& columns) {
  const scim::ResourceSchema& schema = kind.schema;
  const json::object& resource = kind.resource;
  const auto checked = scim::CheckFilter(f, schema);
  if (!checked) {
    Require(checked.Err().status == 400 && checked.Err().scim_type == scim::kInvalidFilter,
            "a filter the schema refuses is invalidFilter");
    Require(!checked.Err().detail.empty(), "a refused filter has a reason");
  }
  const bool matches = scim::Matches(f, resource, schema);
  if (reread != nullptr) {
    Require(scim::CheckFilter(*reread, schema).Ok() == checked.Ok(),
            "a filter read back from its text is checked alike");
    Require(scim::Matches(*reread, resource, schema) == matches,
            "a filter read back from its text matches alike");
  }
  const auto sql = scim::ToSql(f, columns);
  if (sql) CheckSql(*sql);
  if (reread != nullptr) {
    const auto again = scim::ToSql(*reread, columns);
    Require(sql.has_value() == again.has_value() &&
                (!sql || (sql->where == again->where && sql->params == again->params)),
            "a filter read back from its text gives the same SQL condition");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zandrel::fuzz::AsText(data, size);

  const auto path = scim::ParsePath(text);
  if (!path) {
    Require(path.Err().status == 400 && path.Err().scim_type == scim::kInvalidPath,
            "a refused path is invalidPath");
  }

  const auto parsed = scim::ParseFilter(text);
  if (!parsed) {
    Require(parsed.Err().status == 400 && parsed.Err().scim_type == scim::kInvalidFilter,
            "a refused filter is invalidFilter");
    Require(!parsed.Err().detail.empty(), "a refused filter has a reason");
    return 0;
  }
  Require(text.size() <= scim::kMaxFilterLength, "a filter within the length limit");

  // The tree's text reads back into the same tree, unless the parentheses
  // it writes around "and" and "or" pass a limit the input kept within.
  const std::string tree = scim::ToString(*parsed);
  auto again = scim::ParseFilter(tree);
  if (again) {
    Require(scim::ToString(*again) == tree, "a filter's text reads back into the same tree");
  } else {
    const std::string& why = again.Err().detail;
    Require(why.find("nesting deeper than") != std::string::npos ||
                why.find("longer than") != std::string::npos,
            "a filter's text reads back, or passes a limit");
  }

  const scim::Filter* reread = again ? &*again : nullptr;
  const auto& kinds = zandrel::fuzz::ScimKinds();
  for (std::size_t i = 0; i < kinds.size(); ++i) CheckOn(*parsed, reread, kinds[i], Columns()[i]);
  return 0;
}
