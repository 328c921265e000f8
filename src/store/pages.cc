/*
 * Assembles the SQL of a paged list and runs it on the calling thread's pool. Ordered turns a list
 * and its conditions into one statement that starts after a known key, at an offset, or at the
 * beginning, and Query runs the finished text. Totals go through TotalOf, which asks the shared
 * store first and falls back to CountOf. Parameters are bound by position, so the text and the
 * parameter list have to grow in the same order.
 */
#include "store/pages.h"

#include <utility>

#include "platform/mysql/row_mapper.h"
#include "store/db.h"

namespace zandrel::store::pages {

std::string Where::And() const { return sql.empty() ? std::string() : " and " + sql; }

Statement Ordered(const List& list, const std::optional<std::string>& after,
                  const std::string& conditions, const std::vector<mysql::Param>& params,
                  std::int64_t limit, std::int64_t offset) {
  Statement out{list.select, {}};
  if (after) {
    out.sql += " and " + list.column + " > ?";
    out.params.push_back(mysql::ToParam(*after));
  }
  out.sql += conditions + " order by " + list.column + " limit ?";
  // After the key's parameter and before the limit, as the "?" stand in the text: with after "m",
  // one condition value 7 and limit 3, the parameters are m, 7, 3.
  out.params.insert(out.params.end(), params.begin(), params.end());
  out.params.push_back(mysql::ToParam(limit));
  if (offset != 0) {
    out.sql += " offset ?";
    out.params.push_back(mysql::ToParam(offset));
  }
  return out;
}

Task<mysql::Result<mysql::Rows>> Query(std::string_view sql,
                                       const std::vector<mysql::Param>& params) {
  auto pool = co_await LocalPool();
  if (!pool) co_return pool.Err();
  co_return co_await (*pool)->Query(sql, mysql::ParamList(params));
}

std::string Placeholders(std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  // n = 3 gives "?,?,?"; n = 0 gives an empty text, which "in ()" does not accept.
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

std::string ExactlyIn(std::string_view column, std::size_t n) {
  const std::string in = Placeholders(n);
  const std::string name(column);
  return name + " in (" + in + ") and binary " + name + " in (" + in + ")";
}

Task<mysql::Result<std::size_t>> CountOf(const Statement& count) {
  auto counted = co_await Query(count.sql, count.params);
  if (!counted) co_return counted.Err();
  auto total = mysql::MapInt(*counted);
  if (!total) co_return total.Err();
  co_return static_cast<std::size_t>(*total);
}

Task<mysql::Result<std::size_t>> TotalOf(const list_marks::Conditions& conditions,
                                         const Statement& count) {
  list_marks::Store& totals = list_marks::Shared();
  // Read before the count: a change during it leaves the total unused.
  const std::uint64_t changes = ResourceChanges();
  // Taken before the count, so the count's own duration uses up part of the total's life: after a
  // count of 1.5 s the total serves for another 0.5 s.
  const list_marks::Clock::time_point began = list_marks::Clock::now();
  if (auto total = totals.RecentTotal(conditions, changes, began)) co_return *total;
  auto counted = co_await CountOf(count);
  if (!counted) co_return counted.Err();
  totals.PutTotal(conditions, *counted, changes, began);
  co_return *counted;
}

}  // namespace zandrel::store::pages
