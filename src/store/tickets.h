#pragma once
// The sign-on tickets of the table `session`: which accounts own a ticket.
#include <string>
#include <vector>

#include "platform/mysql/error.h"
#include "platform/task.h"

namespace zandrel::store::tickets {

// The account ids of the sessions whose access token is `ticket`, in the
// server's order (none when no session has it).
Task<mysql::Result<std::vector<std::string>>> AccountsOf(const std::string& ticket);

}  // namespace zandrel::store::tickets
