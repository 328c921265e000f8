#pragma once
// The sign-on tickets of the table `session`: which accounts own a ticket.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mysql/error.h"
#include "platform/mysql/row_mapper.h"
#include "platform/record.h"
#include "platform/task.h"
#include "store/accounts.h"

namespace zandrel::store::tickets {

namespace detail {
// The select of AccountsOf: each session row's account id, then the id and
// the columns `columns` ("u.a,u.b") of the first `user` row of that id.
std::string AccountsSql(const std::string& columns);
// Runs AccountsSql's statement; per session row, in the order of the rows,
// the `user` columns as a row of their own, or nullopt when the account id
// has no `user` row. A session row without an account id fails the read.
Task<mysql::Result<std::vector<std::optional<mysql::Row>>>> ReadAccounts(std::string_view sql,
                                                                         const std::string& ticket);
}  // namespace detail

// The accounts of the sessions whose access token is `ticket`, one per
// session row in the order of the rows (none when no session has it), all in
// one statement: the first row of `user` (lowest id) of each row's account
// id, as the column compares ids, with R's columns. An account id that has
// no `user` row is Error::NoRows() in its place. A session row whose
// account id is NULL fails the whole read ("column account_id: NULL cannot
// be stored in a plain string").
template <accounts::Columns R>
Task<mysql::Result<std::vector<mysql::Result<R>>>> AccountsOf(const std::string& ticket) {
  static const std::string sql = [] {
    std::string columns;
    record::ForEachField<R>([&](const auto& f) {
      if (f.column.empty()) return;
      columns += ",u.";
      columns += f.column;
    });
    return detail::AccountsSql(columns);
  }();
  auto read = co_await detail::ReadAccounts(sql, ticket);
  if (!read) co_return read.Err();
  std::vector<mysql::Result<R>> accounts;
  accounts.reserve(read->size());
  for (std::optional<mysql::Row>& row : *read) {
    if (row) {
      accounts.push_back(mysql::MapRow<R>(std::move(*row)));
    } else {
      accounts.push_back(mysql::Error::NoRows());
    }
  }
  co_return accounts;
}

}  // namespace zandrel::store::tickets
