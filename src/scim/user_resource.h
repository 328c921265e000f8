#pragma once
// A SCIM user and the rows of `user` that hold it: the resource made from
// an account's rows, the column values that a checked resource stores, and
// the attributes a filter may say on the columns. For the SCIM service's
// files only.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/http/types.h"
#include "scim/engine/error.h"
#include "scim/engine/filter.h"
#include "store/accounts.h"

namespace zandrel::scim::service {

// The values a write stores.
struct UserValues {
  store::accounts::Profile profile;        // one per column, nullopt: NULL
  std::optional<std::string> password;     // the clear text until hashed; nullopt: left as it is
  std::optional<bool> active;              // nullopt: left as it is (a new account is active)
  std::optional<std::string> external_id;  // nullopt: none
};

// Attributes that have a column of their own, for filters said in SQL.
const scim::ColumnMap& UserColumns();

// The terms said on the users' own columns beyond the column map: e-mail
// and active.
std::optional<scim::SqlWhere> UserTerm(const scim::Filter& f);

// The resource of an account's rows (lowest id first, at least one) and its
// externalId.
boost::json::object UserResource(const http::Request& r,
                                 const std::vector<store::accounts::User>& rows,
                                 const std::optional<std::string>& external_id);

// The column values of a resource the engine has checked: 400 for a missing
// userName, more values than the columns store, or a value longer than its
// column holds.
scim::ScimResult<UserValues> ValuesOfUser(const boost::json::object& resource);

// A request body checked and normalised by the engine: its attributes set
// on `base` with one replace operation (types, mutability, attribute
// names). Members the client may send but not set (id, meta, groups) are
// left out.
scim::ScimResult<boost::json::object> CheckedUser(boost::json::object body,
                                                  boost::json::object base);

}  // namespace zandrel::scim::service
