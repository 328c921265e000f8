#include "scim/active.h"

#include <iterator>
#include <memory>
#include <string_view>

#include "log/console.h"
#include "platform/snapshot.h"
#include "scim/checks.h"
#include "scim/routes.h"

namespace zandrel::scim::service {
namespace {

using store::accounts::User;

// The text columns of `user` that may hold `active`: none of them is stored
// by another attribute, none is an id, a role, a password or a time the
// agent writes. The name that goes into the statements is the User
// record's name of the column chosen here, never text from the settings
// file.
struct Candidate {
  const char* column;
  store::accounts::TextColumn member;
};
constexpr Candidate Of(store::accounts::TextColumn member) {
  return {record::ColumnOf<User>(member).data(), member};
}
constexpr Candidate kCandidates[] = {
    Of(&User::Status),     Of(&User::Gender),         Of(&User::Description),
    Of(&User::Profile),    Of(&User::Id_card_number), Of(&User::Supporter_corp_name),
    Of(&User::Start_time), Of(&User::End_time),
};

const Candidate* Find(std::string_view column) {
  for (const Candidate& c : kCandidates) {
    if (column == c.column) return &c;
  }
  return nullptr;
}

ActiveStore Make(const ActiveColumn& setting) {
  const Candidate* c = Find(setting.column);
  if (c == nullptr) c = &kCandidates[0];
  return ActiveStore{c->member, setting.active_value, setting.inactive_value};
}

// Replaced whole by SetActiveColumn (at start and on a reload).
platform::Snapshot<ActiveStore> active{Make(ActiveColumn{})};

}  // namespace

std::string ActiveColumns() {
  std::string out;
  for (const Candidate& c : kCandidates) out += (out.empty() ? "" : ", ") + std::string(c.column);
  return out;
}

std::string CheckActiveColumn(const ActiveColumn& setting) {
  const Candidate* c = Find(setting.column);
  if (c == nullptr) {
    return "scim.active.column must be one of " + ActiveColumns() + ", not \"" +
           log::Printable(setting.column) + "\"";
  }
  const std::size_t limit = record::CharsOf(c->member);
  const std::pair<const char*, const std::string*> texts[] = {
      {"scim.active.activeValue", &setting.active_value},
      {"scim.active.inactiveValue", &setting.inactive_value}};
  for (const auto& [name, text] : texts) {
    if (text->empty() || HasControl(*text) || Chars(*text) > limit) {
      return std::string(name) + " must be text of 1 to " + std::to_string(limit) +
             " characters without control characters (the size of " + c->column + ")";
    }
  }
  if (setting.active_value == setting.inactive_value) {
    return "scim.active.activeValue and scim.active.inactiveValue must differ";
  }
  return "";
}

void SetActiveColumn(const ActiveColumn& setting) { active.Set(Make(setting)); }

std::shared_ptr<const ActiveStore> Active() { return active.Load(); }

bool IsActive(const store::accounts::User& row) {
  const auto store = active.Load();
  const std::optional<std::string>& value = row.*(store->member);
  return !value || *value != store->inactive_value;
}

}  // namespace zandrel::scim::service
