#pragma once
// The statements of a paged list over one table, whatever the resources:
// the ordered page and chunk reads, their counts and the totals kept for
// them (list_marks.h). A list is described by what it selects and the
// column that orders it; the conditions that narrow it are SQL on the
// table's rows with their parameters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mysql/error.h"
#include "platform/mysql/types.h"
#include "platform/task.h"
#include "store/list_marks.h"

namespace zandrel::store::pages {

// A statement and its parameters.
struct Statement {
  std::string sql;
  std::vector<mysql::Param> params;
};

// Conditions on the rows of a table.
struct Where {
  std::string sql;                   // the conditions joined by "and"; empty: none
  std::vector<mysql::Param> params;  // in the order of sql's "?"

  // " and sql", or empty without conditions: to follow a "where".
  std::string And() const;
};

// What a list reads: `select` ends in a condition (e.g. "... where 1"), and
// its positions are ordered by `column`, which the select also reads.
struct List {
  std::string select;
  std::string column;
};

// Rows read at once by a list that goes through every row (a filter the
// database cannot answer): memory stays bounded by this many.
inline constexpr std::int64_t kChunk = 500;

// `list`'s select, then, when `after` is given, only what sorts after it in
// the list's column, then `conditions` (which follow a condition) with
// `params`; in the order of the column, `limit` of them, from `offset` when
// it is not 0.
Statement Ordered(const List& list, const std::optional<std::string>& after,
                  const std::string& conditions, const std::vector<mysql::Param>& params,
                  std::int64_t limit, std::int64_t offset);

// The rows of `sql` with `params`, on this thread's pool.
Task<mysql::Result<mysql::Rows>> Query(std::string_view sql,
                                       const std::vector<mysql::Param>& params);

// "?,?,...,?": `n` parameters for "in (...)", n > 0.
std::string Placeholders(std::size_t n);

// "column in (?,...) and binary column in (?,...)" for `n` ids (n > 0), to
// be run with the ids twice: the rows whose `column` holds one of them by
// its exact bytes. The first list keeps the column's index in use; the
// column's collation alone also takes ids that differ in letter case or
// trailing blanks.
std::string ExactlyIn(std::string_view column, std::size_t n);

// The single integer of `count`, as a total.
Task<mysql::Result<std::size_t>> CountOf(const Statement& count);

// The total of `conditions`: a recent one (list_marks.h) or else `count`,
// which is then remembered.
Task<mysql::Result<std::size_t>> TotalOf(const list_marks::Conditions& conditions,
                                         const Statement& count);

}  // namespace zandrel::store::pages
