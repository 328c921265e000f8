#include "store/tickets.h"

#include "store/db.h"

namespace zandrel::store::tickets {

Task<mysql::Result<std::vector<std::string>>> AccountsOf(const std::string& ticket) {
  co_return co_await QueryStrings("select account_id from `session` where access_token=?", ticket);
}

}  // namespace zandrel::store::tickets
