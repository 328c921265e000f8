#include "store/tickets.h"

#include "store/db.h"

namespace zandrel::store::tickets::detail {

std::string AccountsSql(const std::string& columns) {
  // The first row of an account is found on the account_id index (whose
  // entries of one id are in the order of their ids), then read by its id.
  return "select s.account_id,u.id" + columns +
         " from `session` s left join `user` u on u.id=(select min(f.id) from `user` f"
         " where f.account_id=s.account_id) where s.access_token=? order by s.id";
}

Task<mysql::Result<std::vector<std::optional<mysql::Row>>>> ReadAccounts(
    std::string_view sql, const std::string& ticket) {
  auto rows = co_await store::Query(sql, ticket);
  if (!rows) co_return rows.Err();
  std::vector<std::optional<mysql::Row>> accounts;
  if (rows->rows.empty()) co_return accounts;
  // The columns after the session's account id and the row's id.
  constexpr std::size_t kFirst = 2;
  auto columns = std::make_shared<const std::vector<std::string>>(
      rows->columns->begin() + static_cast<std::ptrdiff_t>(kFirst), rows->columns->end());
  accounts.reserve(rows->rows.size());
  for (mysql::Row& row : rows->rows) {
    // As a one-column read of the ids would fail on it.
    if (!row.At(0)) {
      co_return mysql::mapper_detail::ColumnError(row.Column(0),
                                                  "NULL cannot be stored in a plain string");
    }
    if (!row.At(1)) {  // no `user` row
      accounts.emplace_back();
      continue;
    }
    std::vector<mysql::Value> values;
    values.reserve(row.Size() - kFirst);
    for (std::size_t i = kFirst; i < row.Size(); ++i) values.push_back(std::move(row).At(i));
    accounts.emplace_back(mysql::Row(columns, std::move(values)));
  }
  co_return accounts;
}

}  // namespace zandrel::store::tickets::detail
