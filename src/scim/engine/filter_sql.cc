// A Filter tree as a SQL condition over the columns the caller maps, when
// every part of it can be said there (see ToSql in filter.h).
#include <boost/json/serialize.hpp>

#include "scim/engine/filter.h"
#include "scim/engine/filter_common.h"

namespace zandrel::scim {
namespace {

using filter_detail::IsOrdering;
using filter_detail::IsSubstring;

// Builds a SQL condition and its parameters from a filter tree, or reports that the tree cannot be
// put that way. ToSql starts the recursive Translate, which looks up each compared or tested
// attribute through ColumnMap::Find. Column names go into the text as mapped, while values from
// the filter go only into the parameters, in the order of their placeholders. One part that cannot
// be translated makes the whole result empty, since leaving it out would change which rows match.
std::string EscapeLike(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// On false, `out` may already hold parameters without their text, so the caller must discard it.
bool Translate(const Filter& f, const ColumnMap& columns, SqlWhere& out) {
  switch (f.kind) {
    case Filter::Kind::kAnd:
    case Filter::Kind::kOr: {
      std::string text = "(";
      for (std::size_t i = 0; i < f.children.size(); ++i) {
        if (i > 0) text += f.kind == Filter::Kind::kAnd ? " and " : " or ";
        SqlWhere part;
        if (!Translate(f.children[i], columns, part)) return false;
        text += part.where;
        out.params.insert(out.params.end(), part.params.begin(), part.params.end());
      }
      out.where += text + ")";
      return true;
    }
    case Filter::Kind::kNot: {
      SqlWhere part;
      if (!Translate(f.children.front(), columns, part)) return false;
      out.where += "not (" + part.where + ")";
      out.params.insert(out.params.end(), part.params.begin(), part.params.end());
      return true;
    }
    case Filter::Kind::kValuePath:
      return false;
    case Filter::Kind::kPresent:
    case Filter::Kind::kCompare:
      break;
  }
  const Column* column = columns.Find(f.path);
  if (column == nullptr) return false;
  const std::string& c = column->name;
  const bool textual = column->type == Type::kString || column->type == Type::kReference;
  if (f.kind == Filter::Kind::kPresent) {
    // An empty string counts as not present for text columns, the same as null.
    out.where += textual ? "(" + c + " is not null and " + c + " <> '')" : c + " is not null";
    return true;
  }
  const boost::json::value& v = f.value;
  std::string param;
  switch (column->type) {
    case Type::kBoolean:
      // A null literal fails this type check and the ones below, so `x eq null` is not translated.
      if (!v.is_bool() || (f.op != CompareOp::kEq && f.op != CompareOp::kNe)) return false;
      param = v.get_bool() ? "1" : "0";
      break;
    case Type::kInteger:
    case Type::kDecimal:
      if (!v.is_number() || IsSubstring(f.op)) return false;
      param = boost::json::serialize(v);
      break;
    case Type::kString:
    case Type::kReference:
      if (!v.is_string()) return false;
      // Text is ordered in SQL only for case-exact columns, where "binary ?" below compares by
      // bytes instead of by the column's collation.
      if (IsOrdering(f.op) && !column->case_exact) return false;
      param = std::string(v.get_string());
      break;
    default:
      return false;
  }
  const std::string placeholder = column->case_exact && textual ? "binary ?" : "?";
  switch (f.op) {
    case CompareOp::kEq:
      // The null tests make each comparison true or false, never unknown. A null column gives
      // false here and true for "ne", so an enclosing "not" inverts it properly; a bare `c = ?`
      // would stay unknown.
      out.where += "(" + c + " is not null and " + c + " = " + placeholder + ")";
      break;
    case CompareOp::kNe:
      out.where += "(" + c + " is null or " + c + " <> " + placeholder + ")";
      break;
    case CompareOp::kCo:
    case CompareOp::kSw:
    case CompareOp::kEw:
      // Escaping must come before the wildcards are added, or they would be escaped too: "co" with
      // `a_b` gives `%a\_b%`, "sw" `a\_b%` and "ew" `%a\_b`.
      param = EscapeLike(param);
      if (f.op != CompareOp::kSw) param = "%" + param;
      if (f.op != CompareOp::kEw) param += "%";
      out.where += "(" + c + " is not null and " + c + " like " + placeholder + " escape '\\\\')";
      break;
    default: {
      static constexpr std::string_view kSymbols[] = {">", ">=", "<", "<="};
      // Relies on the four ordering operators following each other in CompareOp, from kGt, in the
      // order of kSymbols.
      const auto symbol = kSymbols[static_cast<int>(f.op) - static_cast<int>(CompareOp::kGt)];
      out.where +=
          "(" + c + " is not null and " + c + " " + std::string(symbol) + " " + placeholder + ")";
    }
  }
  out.params.push_back(std::move(param));
  return true;
}

}  // namespace

Result<ColumnMap> ColumnMap::Make(const ResourceSchema& schema,
                                  const std::vector<std::pair<std::string, std::string>>& columns) {
  ColumnMap map;
  // Entries hold pointers into this shared copy, not into the caller's schema, so they stay valid
  // after that one is gone.
  map.schema_ = std::make_shared<const ResourceSchema>(schema);
  for (const auto& [path_text, column] : columns) {
    const std::optional<AttrPath> path = ParseAttrPath(path_text);
    const std::optional<Target> t = path ? map.schema_->Resolve(*path) : std::nullopt;
    const Attribute* leaf = !t ? nullptr : (t->sub != nullptr ? t->sub : t->attribute);
    if (leaf == nullptr || t->attribute->multi_valued || leaf->multi_valued ||
        leaf->type == Type::kComplex || column.empty()) {
      return Failure{"scim columns: \"" + path_text +
                     "\" is no single-valued attribute of a simple type"};
    }
    map.entries_.push_back({t->attribute, t->sub, Column{column, leaf->type, leaf->case_exact}});
  }
  return map;
}

const Column* ColumnMap::Find(const AttrPath& path) const {
  if (!schema_) return nullptr;
  const std::optional<Target> t = schema_->Resolve(path);
  if (!t || t->attribute == nullptr) return nullptr;
  for (const Entry& e : entries_) {
    // Compares addresses, which works because Make and Find resolve against the same schema
    // object.
    if (e.attribute == t->attribute && e.sub == t->sub) return &e.column;
  }
  return nullptr;
}

std::optional<SqlWhere> ToSql(const Filter& filter, const ColumnMap& columns) {
  SqlWhere out;
  if (!Translate(filter, columns, out)) return std::nullopt;
  return out;
}

}  // namespace zandrel::scim
