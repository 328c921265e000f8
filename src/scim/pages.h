#pragma once
// What the list handlers of users and groups share: the part of a filter
// that the database answers, and the pages of a list, either whose filter it
// answers (read on from a mark, or at an offset, with its total) or read in
// chunks through every resource when it cannot. The statements come from
// store/pages.h. For the SCIM service's files only.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/mysql/error.h"
#include "platform/mysql/types.h"
#include "platform/task.h"
#include "scim/engine/filter.h"
#include "scim/request.h"
#include "store/list_marks.h"
#include "store/pages.h"

namespace zandrel::scim::service {

// A list's filter as conditions on the rows of a table. Each top-level "and"
// term (or the whole filter) that scim::ToSql translates, or that is
// `externalId eq "x"`, is a condition; any other term leaves `in_memory`
// set, and then scim::Matches decides on each resource the conditions let
// through.
struct ListWhere : store::pages::Where {
  bool in_memory = false;
  bool none = false;  // an externalId that no resource has: nothing matches
};

// A translation of a term that scim::ToSql leaves alone, or nullopt.
using TermSql = std::optional<scim::SqlWhere> (*)(const scim::Filter& term);

// `id_column` is the column that holds the resources' ids (account_id,
// name); `resource_type` their type in zandrel_external_id. An externalId
// term is read from that table first (by its index) and becomes the ids
// that have it, each compared by its exact bytes. `more`, when given,
// translates terms of the caller's own.
Task<mysql::Result<ListWhere>> FilterWhere(const std::optional<scim::Filter>& filter,
                                           const scim::ColumnMap& columns,
                                           std::string_view resource_type,
                                           std::string_view id_column, TermSql more = nullptr);

// The rows of `sql` with the parameters `params`, on this thread's pool.
inline Task<mysql::Result<mysql::Rows>> QueryList(std::string_view sql,
                                                  const std::vector<mysql::Param>& params) {
  return store::pages::Query(sql, params);
}

using store::pages::kChunk;
using store::pages::Placeholders;
using store::pages::Statement;

// The page of `query`: `select` (which ends in a condition), then, when
// `after` is given, only what sorts after it in `column`, then `conditions`
// with `where`'s parameters; in the order of `column`, query.count of them
// from `after` or else from query.start_index's offset.
Statement PageOf(std::string select, std::string_view column,
                 const std::optional<std::string>& after, const std::string& conditions,
                 const ListWhere& where, const ListQuery& query);

// The next kChunk of a scan: `select` (which ends in a condition) and, after
// the first chunk, only what sorts after `after` in `column`; then
// `conditions` with `where`'s parameters, in the order of `column`.
Statement ChunkOf(std::string select, std::string_view column,
                  const std::optional<std::string>& after, const std::string& conditions,
                  const ListWhere& where);

// What the marks and totals of a list of `resource_type` under `where` are
// kept by.
store::list_marks::Conditions ConditionsOf(std::string_view resource_type, const ListWhere& where);

// totalResults: TotalOf(conditions, count) and CountOf(count).
using store::pages::CountOf;
using store::pages::TotalOf;

// A list's page: totalResults and the page's items.
template <class Item>
struct Page {
  std::size_t total = 0;
  std::vector<Item> items;
};

// What a page read returns: its items, how many positions of the list they
// take (items whose ids the collation takes as equal share one), and the
// key of the last position (nullopt on an empty page).
template <class Item>
struct PageRead {
  std::vector<Item> items;
  std::size_t positions = 0;
  std::optional<std::string> last;
};

// A page whose filter the database answers whole: totalResults from
// TotalOf(conditions, count), and the page's items from `read(after)` (a
// Task of mysql::Result<PageRead<Item>>), run at once on two connections of
// the pool; count=0 reads the total alone. `after` is the key of a mark of
// `conditions` at query.start_index, read on from, or nullopt: read at the
// offset. The page leaves a mark at the startIndex that follows it.
template <class Item, class Read>
Task<mysql::Result<Page<Item>>> CountAndRead(const ListQuery& query,
                                             const store::list_marks::Conditions& conditions,
                                             const Statement& count, Read read) {
  using namespace boost::asio::experimental::awaitable_operators;
  Page<Item> out;
  if (query.count == 0) {
    auto total = co_await TotalOf(conditions, count);
    if (!total) co_return total.Err();
    out.total = *total;
    co_return out;
  }
  store::list_marks::Store& marks = store::list_marks::Shared();
  const std::optional<std::string> after =
      marks.TakeMark(conditions, query.start_index, store::list_marks::Clock::now());
  auto [total, page] = co_await (TotalOf(conditions, count) && read(after));
  if (!total) co_return total.Err();
  if (!page) co_return page.Err();
  if (page->last) {
    marks.PutMark(conditions, query.start_index + static_cast<std::int64_t>(page->positions),
                  std::move(*page->last), store::list_marks::Clock::now());
  }
  out.total = *total;
  out.items = std::move(page->items);
  co_return out;
}

// The positions of a scan: Take() counts one more match and tells whether
// it falls on the page.
class Slice {
 public:
  explicit Slice(const ListQuery& query)
      : first_(static_cast<std::size_t>(query.start_index - 1)),
        count_(static_cast<std::size_t>(query.count)) {}
  bool Take() {
    const std::size_t position = total_++;
    if (position < first_ || taken_ >= count_) return false;
    ++taken_;
    return true;
  }
  std::size_t Total() const { return total_; }

 private:
  std::size_t first_, count_, total_ = 0, taken_ = 0;
};

// One chunk of a scan: its items, and where the next one starts (the last
// key of a full chunk; nullopt after the last chunk).
template <class Item>
struct Chunk {
  std::vector<Item> items;
  std::optional<std::string> last;
};

// The page of a scan: `next(after)` (a Task of mysql::Result<Chunk<Item>>)
// reads the chunk after the key `after` (nullopt: the first), and an item
// is a match when `query`'s filter matches `resource_of(item)`. Takes a
// turn between chunks.
template <class Item, class Next, class ResourceOf>
Task<mysql::Result<Page<Item>>> Scan(const ListQuery& query, const scim::ResourceSchema& schema,
                                     Next next, ResourceOf resource_of) {
  Page<Item> out;
  Slice slice(query);
  std::optional<std::string> after;
  for (;;) {
    auto chunk = co_await next(after);
    if (!chunk) co_return chunk.Err();
    for (Item& item : chunk->items) {
      if (scim::Matches(*query.filter, resource_of(item), schema) && slice.Take()) {
        out.items.push_back(std::move(item));
      }
    }
    if (!chunk->last) break;
    after = std::move(chunk->last);
    co_await TakeTurn();
  }
  out.total = slice.Total();
  co_return out;
}

}  // namespace zandrel::scim::service
