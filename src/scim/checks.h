#pragma once
// What the SCIM writes check of the texts they store, before any statement
// runs: account ids and role names hold no control character, and no value
// is longer than its column holds; a name is not blank (roles::BlankText).
// The sizes come from the table records (User in user.h, GroupRow in
// store/roles.h). For the SCIM service's files only; stateless, any thread
// may call.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "function/user.h"
#include "platform/http/types.h"
#include "roles/membership.h"
#include "scim/engine/error.h"
#include "store/roles.h"

namespace zandrel::scim::service {

using store::accounts::User;

// The most characters of an account id (userName, a member's value).
inline constexpr std::size_t kAccountIdChars = record::CharsOf<User>(&User::Account_id);
// The most characters of a role name (a group's displayName): it is stored in
// the role's `group` row and in group_name of its members' rows.
inline constexpr std::size_t kRoleNameChars =
    std::min(record::CharsOf<store::roles::GroupRow>(&store::roles::GroupRow::Name),
             record::CharsOf<User>(&User::Group_name));
static_assert(kAccountIdChars > 0 && kRoleNameChars > 0, "the records give the column sizes");

// True when UTF-8 `text` holds a control character: U+0000 to U+001F and
// U+007F to U+009F.
bool HasControl(std::string_view text);

// The characters (code points) of UTF-8 `text`, as a VARCHAR column counts
// them.
std::size_t Chars(std::string_view text);

// 400 invalidValue naming `attribute` and `limit` when `text` has more than
// `limit` characters.
std::optional<scim::Error> CheckLength(std::string_view attribute, std::string_view text,
                                       std::size_t limit);

// For an account id or a role name: CheckLength, and 400 invalidValue when
// it holds a control character (a login refuses one; logs and the platform
// would show it altered).
std::optional<scim::Error> CheckName(std::string_view attribute, std::string_view text,
                                     std::size_t limit);

// The route's {id}, decoded. 400 invalidValue when it holds a control
// character: no account or role created here has one.
scim::ScimResult<std::string> RouteId(const http::Request& r);

}  // namespace zandrel::scim::service
