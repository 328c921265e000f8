#pragma once
// The column that holds a SCIM user's `active` (ActiveColumn of routes.h), as
// the users' statements and resources use it. Set during start-up by
// SetActiveColumn, before any request, and replaced whole on a reload: code
// that uses it more than once in a request reads it once (Active()). For the
// SCIM service's files only.
#include <memory>
#include <optional>
#include <string>

#include "store/accounts.h"

namespace zandrel::scim::service {

struct ActiveStore {
  store::accounts::TextColumn member;  // the column, from the fixed list only
  std::string active_value, inactive_value;

  // The text written for `active`.
  const std::string& Text(bool active) const { return active ? active_value : inactive_value; }
};

// The column in force (the defaults until SetActiveColumn).
std::shared_ptr<const ActiveStore> Active();

// True unless the row's column holds the inactive text exactly.
bool IsActive(const store::accounts::User& row);

}  // namespace zandrel::scim::service
