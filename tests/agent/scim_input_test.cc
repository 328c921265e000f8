// SCIM requests against what the tables hold: concurrent creations of one
// group, ids that the columns' collation would match loosely, control
// characters in ids and names, and values longer than their columns. The
// column sizes are read from the live schema. Identifiers start with "si-" so
// the sample data and other tests do not meet them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/scim_agent.h"

namespace zandrel::test {
namespace {

namespace json = boost::json;

constexpr const char* kUserUrn = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr const char* kGroupUrn = "urn:ietf:params:scim:schemas:core:2.0:Group";
constexpr const char* kEnterpriseUrn = "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";
constexpr const char* kPatchUrn = "urn:ietf:params:scim:api:messages:2.0:PatchOp";

std::string Headers() {
  return std::string("Authorization: Bearer ") + kScimToken +
         "\r\nContent-Type: application/scim+json\r\n";
}

json::object UserBody(const std::string& user_name, json::object extra = {}) {
  extra["schemas"] = json::array{kUserUrn};
  extra["userName"] = user_name;
  return extra;
}

json::object GroupBody(const std::string& name, json::array members = {}) {
  json::object out{{"schemas", json::array{kGroupUrn}}, {"displayName", name}};
  if (!members.empty()) out["members"] = std::move(members);
  return out;
}

json::object PatchBody(json::object operation) {
  return json::object{{"schemas", json::array{kPatchUrn}},
                      {"Operations", json::array{std::move(operation)}}};
}

json::array Members(std::initializer_list<std::string> ids) {
  json::array out;
  for (const std::string& id : ids) out.push_back(json::object{{"value", id}});
  return out;
}

class ScimInputTest : public ScimAgentTest {
 protected:
  static Reply Send(const std::string& method, const std::string& target,
                    const json::object* body = nullptr) {
    const std::string text = body ? json::serialize(*body) : "";
    return Exchange(agent_->Port(), MakeRequest(method, target, text, Headers()), agent_->Host());
  }
  static Reply Send(const std::string& method, const std::string& target,
                    const json::object& body) {
    return Send(method, target, &body);
  }
  static json::object Body(const Reply& r) {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    return !ec && v.is_object() ? v.as_object() : json::object{};
  }
  // A text member of the reply's body; empty when there is none.
  static std::string Member(const Reply& r, std::string_view key) {
    const json::object body = Body(r);
    const json::value* v = body.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  // The size of a text column as the live schema declares it; 0 when unknown.
  std::int64_t ColumnChars(const std::string& table, const std::string& column) {
    auto rows = pool_->Query(
        "select character_maximum_length from information_schema.columns where "
        "table_schema=database() and table_name=? and column_name=?",
        table, column);
    if (!rows || rows->rows.size() != 1) return 0;
    return std::stoll(rows->rows[0].At(0).value_or("0"));
  }
};

// Many clients create one group at the same moment: the name is one row of
// `group` with a unique key, so exactly one creation succeeds and the others
// learn that the name is taken; none runs its member changes.
TEST_F(ScimInputTest, ConcurrentCreationsOfOneGroupCreateItOnce) {
  constexpr int kClients = 20;
  struct Case {
    const char* name;
    std::string stored;                       // the name as `group` is asked for it
    std::function<std::string(int)> display;  // the displayName client i sends
    json::array members;
  };
  const std::vector<Case> cases = {
      {"one name", "si-race-a", [](int) { return std::string("si-race-a"); }, {}},
      {"one name with a member", "si-race-b", [](int) { return std::string("si-race-b"); },
       Members({"si-race-m"})},
      {"names the column's collation takes for one",
       "si-race-c",
       [](int i) {
         return std::string(i % 3 == 0 ? "si-race-c" : (i % 3 == 1 ? "SI-RACE-C" : "si-race-c "));
       },
       {}},
  };
  // Members are accounts that exist.
  ASSERT_EQ(Send("POST", "/scim/v2/Users", UserBody("si-race-m")).Status(), 201);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reply> replies(kClients);
    std::latch connected(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        const json::object body = GroupBody(c.display(i), c.members);
        const std::string request =
            MakeRequest("POST", "/scim/v2/Groups", json::serialize(body), Headers());
        Client client(agent_->Port(), agent_->Host());
        connected.arrive_and_wait();  // every request leaves at once
        if (!client.Connected()) return;
        client.Send(request);
        client.Read(replies[i]);
      });
    }
    for (std::thread& t : clients) t.join();
    int created = 0;
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      const int status = replies[i].Status();
      if (status == 201) {
        ++created;
        continue;
      }
      EXPECT_EQ(status, 409) << replies[i].body;
      EXPECT_EQ(Member(replies[i], "scimType"), "uniqueness");
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(Column("select count(*) from `group` where name=?", c.stored),
              std::vector<std::string>{"1"});
    if (!c.members.empty()) {
      EXPECT_EQ(Column("select count(*) from `user` where account_id=?", "si-race-m"),
                std::vector<std::string>{"1"});
    }
  }
}

// A user's and a group's id is its stored id exactly: ids that the columns'
// collation takes for it (letter case, trailing blanks) name nothing, on
// every route that takes an id; audit rows name the stored id. Creating a
// name the collation already holds is refused: the table, the logins and
// the role units could not tell the two apart.
TEST_F(ScimInputTest, IdsMatchTheStoredIdExactly) {
  ASSERT_EQ(
      Send("POST", "/scim/v2/Users", UserBody("si-case-u", {{"displayName", "Kept"}})).Status(),
      201);
  ASSERT_EQ(Send("POST", "/scim/v2/Users", UserBody("si-case-m")).Status(), 201);
  ASSERT_EQ(
      Send("POST", "/scim/v2/Groups", GroupBody("si-case-g", Members({"si-case-m"}))).Status(),
      201);
  const json::object user_patch =
      PatchBody({{"op", "replace"}, {"path", "displayName"}, {"value", "Changed"}});
  const json::object group_patch =
      PatchBody({{"op", "add"}, {"path", "members"}, {"value", Members({"si-case-u"})}});
  const json::object group_patch_remove =
      PatchBody({{"op", "remove"}, {"path", "members[value eq \"si-case-m\"]"}});
  struct Case {
    const char* name;
    std::string method, target;
    std::optional<json::object> body;
    int status;
    const char* scim_type;
  };
  const std::vector<Case> cases = {
      {"GET of the id itself", "GET", "/scim/v2/Users/si-case-u", {}, 200, ""},
      {"GET in upper case", "GET", "/scim/v2/Users/SI-CASE-U", {}, 404, ""},
      {"GET with a trailing blank", "GET", "/scim/v2/Users/si-case-u%20", {}, 404, ""},
      {"PUT in upper case", "PUT", "/scim/v2/Users/SI-CASE-U", UserBody("SI-CASE-U"), 404, ""},
      {"PATCH with a trailing blank", "PATCH", "/scim/v2/Users/si-case-u%20", user_patch, 404, ""},
      {"DELETE in upper case with a trailing blank",
       "DELETE",
       "/scim/v2/Users/SI-CASE-U%20",
       {},
       404,
       ""},
      {"POST of a userName the collation holds", "POST", "/scim/v2/Users", UserBody("SI-CASE-U "),
       409, "uniqueness"},
      {"GET group of the id itself", "GET", "/scim/v2/Groups/si-case-g", {}, 200, ""},
      {"GET group in upper case", "GET", "/scim/v2/Groups/SI-CASE-G", {}, 404, ""},
      {"PUT group with a trailing blank", "PUT", "/scim/v2/Groups/si-case-g%20",
       GroupBody("si-case-g ", Members({"si-case-u"})), 404, ""},
      {"PATCH group (named members) in upper case", "PATCH", "/scim/v2/Groups/SI-CASE-G",
       group_patch, 404, ""},
      {"PATCH group (picked member) with a trailing blank", "PATCH", "/scim/v2/Groups/si-case-g%20",
       group_patch_remove, 404, ""},
      {"DELETE group in upper case", "DELETE", "/scim/v2/Groups/SI-CASE-G", {}, 404, ""},
      {"POST of a displayName the collation holds", "POST", "/scim/v2/Groups",
       GroupBody("SI-CASE-G"), 409, "uniqueness"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(c.method, c.target, c.body ? &*c.body : nullptr);
    EXPECT_EQ(r.Status(), c.status) << r.body;
    EXPECT_EQ(Member(r, "scimType"), c.scim_type);
  }
  // Nothing changed: the account, its name, the group and its one member.
  EXPECT_EQ(
      Column("select concat(account_id,'|',name) from `user` where account_id=?", "si-case-u"),
      std::vector<std::string>{"si-case-u|Kept"});
  EXPECT_EQ(Column("select name from `group` where name=?", "si-case-g"),
            std::vector<std::string>{"si-case-g"});
  EXPECT_EQ(Column("select account_id from `user` where group_name=?", "si-case-g"),
            std::vector<std::string>{"si-case-m"});
  // Every audit row of the account (as the collation finds them) names it as
  // it is stored.
  const std::vector<AuditRow> audit = AuditRows("si-case-u");
  EXPECT_FALSE(audit.empty());
  for (const AuditRow& row : audit) {
    SCOPED_TRACE(row.OpType);
    EXPECT_EQ(row.SubUser, "si-case-u");
  }
}

// Control characters in a userName, a group name, a member's value or the id
// of a route are refused before anything is written.
TEST_F(ScimInputTest, ControlCharactersInIdsAndNamesAreRefused) {
  ASSERT_EQ(Send("POST", "/scim/v2/Groups", GroupBody("si-ctl-base")).Status(), 201);
  const std::string nul("si-ctl-zz\0nul", 13);
  struct Case {
    const char* name;
    std::string method, target;
    std::optional<json::object> body;
  };
  const std::vector<Case> cases = {
      {"NUL in userName", "POST", "/scim/v2/Users", UserBody(nul)},
      {"tab in userName", "POST", "/scim/v2/Users", UserBody("si-ctl-a\tb")},
      {"line feed in userName", "POST", "/scim/v2/Users", UserBody("si-ctl-a\nb")},
      {"DEL in userName", "POST", "/scim/v2/Users",
       UserBody("si-ctl-a\x7f"
                "b")},
      {"U+0085 in userName", "POST", "/scim/v2/Users", UserBody("si-ctl-a\u0085b")},
      {"NUL in a group name", "POST", "/scim/v2/Groups", GroupBody(nul)},
      {"escape in a group name", "POST", "/scim/v2/Groups", GroupBody("si-ctl-\x1b[1m")},
      {"control character in a new group's member", "POST", "/scim/v2/Groups",
       GroupBody("si-ctl-g", Members({"si-ctl-m\x01"}))},
      {"control character in a member added", "PATCH", "/scim/v2/Groups/si-ctl-base",
       PatchBody({{"op", "add"}, {"path", "members"}, {"value", Members({"si-ctl-m\r"})}})},
      {"control character in a member replaced", "PUT", "/scim/v2/Groups/si-ctl-base",
       GroupBody("si-ctl-base", Members({"si-ctl-m\x02"}))},
      {"NUL in a user's route id", "GET", "/scim/v2/Users/si-ctl-a%00b", {}},
      {"line feed in a user's route id", "DELETE", "/scim/v2/Users/si-ctl-a%0Ab", {}},
      {"control character in a group's route id", "GET", "/scim/v2/Groups/si-ctl-base%01", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(c.method, c.target, c.body ? &*c.body : nullptr);
    EXPECT_EQ(r.Status(), 400) << r.body;
    EXPECT_EQ(Member(r, "scimType"), "invalidValue");
  }
  EXPECT_EQ(Column("select count(*) from `user` where account_id like ?", "si-ctl-%"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Column("select name from `group` where name like ?", "si-ctl-%"),
            std::vector<std::string>{"si-ctl-base"});
}

// `value` with every string `marker` in it replaced by `text`.
json::value Filled(json::value value, std::string_view marker, const std::string& text) {
  if (value.is_string() && value.as_string() == marker) return json::value(text);
  if (value.is_array()) {
    for (json::value& v : value.as_array()) v = Filled(std::move(v), marker, text);
  } else if (value.is_object()) {
    for (auto& member : value.as_object()) {
      member.value() = Filled(std::move(member.value()), marker, text);
    }
  }
  return value;
}

// `prefix` filled with "x" and ended by a character of two bytes, to `chars`
// characters in all.
std::string TextOf(const std::string& prefix, std::size_t chars) {
  std::string out = prefix;
  out.resize(chars - 1, 'x');
  return out + "\u00e9";
}

// Every stored attribute takes as many characters as its column holds (a
// character of two bytes counts once) and no more: one more is 400
// invalidValue naming the attribute and the limit, with nothing written.
TEST_F(ScimInputTest, ValuesLongerThanTheirColumnsAreRefused) {
  ASSERT_EQ(Send("POST", "/scim/v2/Users", UserBody("si-len-base")).Status(), 201);
  ASSERT_EQ(Send("POST", "/scim/v2/Groups", GroupBody("si-len-grp")).Status(), 201);
  struct Case {
    const char* attribute;  // as the error names it
    const char* table;      // where the value is stored
    const char* column;
    std::string method, target;
    // The body, its "@V" strings standing for the value; "@FRESH" is the
    // name of a resource the request makes.
    json::object body;
  };
  const json::array work{json::object{{"value", "@V"}, {"type", "work"}}};
  const json::array mobile{json::object{{"value", "@V"}, {"type", "mobile"}}};
  const json::array other{json::object{{"value", "@V"}, {"type", "other"}}};
  const std::vector<Case> cases = {
      {"userName", "user", "account_id", "POST", "/scim/v2/Users", UserBody("@V")},
      {"displayName", "user", "name", "POST", "/scim/v2/Users",
       UserBody("@FRESH", {{"displayName", "@V"}})},
      {"name.formatted", "user", "real_name", "POST", "/scim/v2/Users",
       UserBody("@FRESH", {{"name", {{"formatted", "@V"}}}})},
      {"name.familyName", "user", "sn", "POST", "/scim/v2/Users",
       UserBody("@FRESH", {{"name", {{"familyName", "@V"}}}})},
      {"userType", "user", "employee_type", "POST", "/scim/v2/Users",
       UserBody("@FRESH", {{"userType", "@V"}})},
      {"emails", "user", "email", "POST", "/scim/v2/Users",
       UserBody("@FRESH", {{"emails", json::array{json::object{{"value", "@V"}}}}})},
      {"phoneNumbers", "user", "telephone_number", "POST", "/scim/v2/Users",
       UserBody("@FRESH", {{"phoneNumbers", work}})},
      {"phoneNumbers", "user", "mobile", "POST", "/scim/v2/Users",
       UserBody("@FRESH", {{"phoneNumbers", mobile}})},
      {"phoneNumbers", "user", "phone", "POST", "/scim/v2/Users",
       UserBody("@FRESH", {{"phoneNumbers", other}})},
      {"employeeNumber", "user", "employee_number", "POST", "/scim/v2/Users",
       UserBody("@FRESH", {{kEnterpriseUrn, {{"employeeNumber", "@V"}}}})},
      {"organization", "user", "organize", "POST", "/scim/v2/Users",
       UserBody("@FRESH", {{kEnterpriseUrn, {{"organization", "@V"}}}})},
      {"displayName", "user", "name", "PUT", "/scim/v2/Users/si-len-base",
       UserBody("si-len-base", {{"displayName", "@V"}})},
      {"name.familyName", "user", "sn", "PATCH", "/scim/v2/Users/si-len-base",
       PatchBody({{"op", "replace"}, {"path", "name.familyName"}, {"value", "@V"}})},
      {"displayName", "group", "name", "POST", "/scim/v2/Groups", GroupBody("@V")},
      {"members", "user", "account_id", "POST", "/scim/v2/Groups",
       GroupBody("@FRESH", Members({"@V"}))},
      {"members", "user", "account_id", "PATCH", "/scim/v2/Groups/si-len-grp",
       PatchBody({{"op", "add"}, {"path", "members"}, {"value", Members({"@V"})}})},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " (" + c.column + ") by " + c.method);
    const std::int64_t limit = ColumnChars(c.table, c.column);
    ASSERT_GT(limit, 16);
    // Each case names its own resources, "si-len-<n>-ok-..." and
    // "si-len-<n>-no-...", so that no two meet.
    const std::string tag = "si-len-" + std::to_string(++n) + "-";
    const auto body = [&](const std::string& kind, std::size_t chars) {
      json::value made = Filled(c.body, "@V", TextOf(tag + kind, chars));
      return Filled(std::move(made), "@FRESH", tag + kind + "fresh").as_object();
    };
    const Reply refused = Send(c.method, c.target, body("no-", limit + 1));
    EXPECT_EQ(refused.Status(), 400) << refused.body;
    EXPECT_EQ(Member(refused, "scimType"), "invalidValue");
    const std::string detail = Member(refused, "detail");
    EXPECT_NE(detail.find(c.attribute), std::string::npos) << detail;
    EXPECT_NE(detail.find(std::to_string(limit)), std::string::npos) << detail;
    EXPECT_EQ(Column("select count(*) from `user` where account_id like ?", tag + "no-%"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Column("select count(*) from `group` where name like ?", tag + "no-%"),
              std::vector<std::string>{"0"});

    if (std::string_view(c.attribute) == "members") {  // members are accounts that exist
      ASSERT_EQ(Send("POST", "/scim/v2/Users", UserBody(TextOf(tag + "ok-", limit))).Status(), 201);
    }
    const Reply stored = Send(c.method, c.target, body("ok-", limit));
    EXPECT_LT(stored.Status(), 300) << stored.body;
  }
}

}  // namespace
}  // namespace zandrel::test
