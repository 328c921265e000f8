#pragma once
// The column that holds a SCIM user's `active` (ActiveColumn of routes.h), as
// the users' statements and resources use it. Set once during start-up by
// SetActiveColumn, before any request, and only read after. For the
// SCIM service's files only.
#include <optional>
#include <string>

#include "store/accounts.h"

namespace zandrel::scim::service {

struct ActiveStore {
  store::accounts::TextColumn member;  // the column, from the fixed list only
  std::string active_value, inactive_value;
};

// The column in force (the defaults until SetActiveColumn).
const ActiveStore& Active();

// True unless the row's column holds the inactive text exactly.
bool IsActive(const store::accounts::User& row);

// The text written for `active`.
const std::string& ActiveText(bool active);

}  // namespace zandrel::scim::service
