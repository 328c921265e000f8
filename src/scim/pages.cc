/*
 * Turns a list's filter into SQL conditions with their parameters, and builds the page and chunk
 * statements from them. FilterWhere comes first; its ListWhere then feeds the statement builders
 * and the key that marks and totals are kept by. Parameters are appended in the order of their
 * conditions, and the two must stay in step.
 */
#include "scim/pages.h"

#include <utility>

#include "scim/external_ids.h"
#include "store/db.h"

namespace zandrel::scim::service {
namespace {

// `externalId eq "x"`: the one form the table's second key answers.
bool IsExternalIdEq(const scim::Filter& f) {
  // The value must be a string because FilterWhere calls as_string() on it, which throws for other
  // kinds.
  return f.kind == scim::Filter::Kind::kCompare && f.op == scim::CompareOp::kEq &&
         f.path.urn.empty() && f.path.sub.empty() && scim::EqualsFold(f.path.name, "externalId") &&
         f.value.is_string();
}

// The caller's translation is tried first; nullopt from both makes FilterWhere set `in_memory`.
std::optional<scim::SqlWhere> Translate(const scim::Filter& term, const scim::ColumnMap& columns,
                                        TermSql more) {
  if (more != nullptr) {
    if (auto where = more(term)) return where;
  }
  return scim::ToSql(term, columns);
}

// Conditions a and b become "(a) and (b)"; the parentheses keep an "or" inside one from spilling
// into the next.
void AddCondition(ListWhere& out, const std::string& condition) {
  out.sql += (out.sql.empty() ? "(" : " and (") + condition + ")";
}

}  // namespace

Task<mysql::Result<ListWhere>> FilterWhere(const std::optional<scim::Filter>& filter,
                                           const scim::ColumnMap& columns,
                                           std::string_view resource_type,
                                           std::string_view id_column, TermSql more) {
  ListWhere out;
  if (!filter) co_return out;
  // Only a top-level "and" is split. Leaving out one of its terms can only let more rows through,
  // which the match in memory then narrows; an "or" stays whole, since dropping a branch would
  // lose rows.
  std::vector<const scim::Filter*> terms;
  if (filter->kind == scim::Filter::Kind::kAnd) {
    for (const scim::Filter& child : filter->children) terms.push_back(&child);
  } else {
    terms.push_back(&*filter);
  }
  for (const scim::Filter* term : terms) {
    if (IsExternalIdEq(*term)) {
      const std::string value(term->value.as_string());
      auto ids = co_await external_ids::IdsWith(resource_type, value);
      if (!ids) co_return ids.Err();
      if (ids->empty()) {
        // One term that nothing matches empties the whole "and". The conditions may be incomplete
        // here, so callers must test `none` before using them.
        out.none = true;
        co_return out;
      }
      AddCondition(out, store::pages::ExactlyIn(id_column, ids->size()));
      // The whole id list is bound twice for ExactlyIn's condition: ids a and b give the
      // parameters a, b, a, b.
      for (int twice = 0; twice < 2; ++twice) {
        for (const std::string& id : *ids) out.params.push_back(mysql::ToParam(id));
      }
    } else if (auto where = Translate(*term, columns, more)) {
      AddCondition(out, where->where);
      for (std::string& p : where->params) out.params.push_back(mysql::ToParam(std::move(p)));
    } else {
      out.in_memory = true;
    }
  }
  co_return out;
}

Statement PageOf(std::string select, std::string_view column,
                 const std::optional<std::string>& after, const std::string& conditions,
                 const ListWhere& where, const ListQuery& query) {
  const store::pages::List list{std::move(select), std::string(column)};
  // A mark already stands at the page's start, so the offset is then 0. Without one, the 1-based
  // startIndex 21 becomes offset 20.
  return store::pages::Ordered(list, after, conditions, where.params, query.count,
                               after ? 0 : query.start_index - 1);
}

Statement ChunkOf(std::string select, std::string_view column,
                  const std::optional<std::string>& after, const std::string& conditions,
                  const ListWhere& where) {
  const store::pages::List list{std::move(select), std::string(column)};
  // Chunks move on by key alone, so the offset is 0 and the page's own start and count play no
  // part.
  return store::pages::Ordered(list, after, conditions, where.params, kChunk, 0);
}

store::list_marks::Conditions ConditionsOf(std::string_view resource_type, const ListWhere& where) {
  // The start index and count are left out, so pages of one filter share their marks and total.
  return store::list_marks::Conditions{std::string(resource_type), where.sql, where.params};
}

}  // namespace zandrel::scim::service
