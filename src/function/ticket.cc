#include "function/ticket.h"

#include "function/body.h"
#include "log/console.h"
#include "platform/json/codec.h"
#include "store/tickets.h"

namespace zandrel::function {

Task<void> QryUserByTicket(http::ResponseWriter& w, http::Request& r) {
  RecMsg msg;
  if (!ReadBody(r, msg)) co_return;
  bool success = true;
  auto found = co_await store::tickets::AccountsOf<Account>(msg.Ticket);
  if (!found) {
    log::PrintLine("通过token查询失败: " + found.Err().Text());
    success = false;
  }
  std::vector<Account> accounts;
  for (mysql::Result<Account>& account : found ? *found : std::vector<mysql::Result<Account>>{}) {
    if (!account) {
      log::PrintLine("查询user信息失败: " + account.Err().Text());
      success = false;
    }
    accounts.push_back(account ? std::move(*account) : Account{});
  }
  ResponseMsg reply;
  if (success) {
    reply.Sso = {"1", "success", "", std::move(accounts), "暂时未定"};
  } else {
    reply.Sso.Result = "0";
  }
  w.Write(json::Write(reply));
}

}  // namespace zandrel::function
