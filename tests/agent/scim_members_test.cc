// Group members are accounts that exist: a POST, PUT or PATCH of a group
// that names an account without rows is refused and changes nothing, also
// when the account is deleted while the change runs. Identifiers start with
// "mb-" so the sample data and other tests do not meet them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/scim_client.h"

namespace zandrel::test {
namespace {

namespace json = boost::json;

class ScimMembersTest : public ScimClientTest {
 protected:
  void Create(const json::object& body, const char* where) {
    const Reply r = Send("POST", where, body);
    ASSERT_EQ(r.Status(), 201) << r.body;
  }
  // The id of the agent's connection whose statement has waited for a row
  // lock a while, once there is one; empty when none did within 10 s.
  std::string WaitingConnection(int how_many = 1) {
    std::string id;
    const auto waiting = [&] {
      auto rows = pool_->Query(
          "select id from information_schema.processlist where id<>connection_id() and "
          "info like '%for update%' and time_ms>300 order by id");
      if (!rows || static_cast<int>(rows->rows.size()) < how_many) return false;
      id = rows->rows.front().At(0).value_or("");
      return true;
    };
    return PollUntil(waiting, std::chrono::seconds(10)) ? id : "";
  }
};

json::array AddMembers(std::initializer_list<std::string> ids) {
  json::array list;
  for (const std::string& id : ids) list.push_back(json::object{{"value", id}});
  return json::array{json::object{{"op", "add"}, {"path", "members"}, {"value", list}}};
}

// Every way of naming members: one that names an account without rows is
// 400 invalidValue naming it, and nothing is written, neither the group, nor
// the other members, nor a row of the missing account.
TEST_F(ScimMembersTest, MissingAccountsAreRefusedAndNothingIsWritten) {
  for (const char* id : {"mb-a", "mb-b"}) Create(NewUser(id), kUsers);
  Create(NewGroup("mb-g", {"mb-a"}), kGroups);
  const json::array replace_members{json::object{
      {"op", "replace"},
      {"path", "members"},
      {"value",
       json::array{json::object{{"value", "mb-b"}}, json::object{{"value", "mb-none-2"}}}}}};
  const json::array pathless_add{json::object{
      {"op", "add"},
      {"value", json::object{{"members", json::array{json::object{{"value", "mb-none-4"}}}}}}}};
  struct Case {
    std::string name, method, target;
    json::value body;
    std::string missing;  // the account the reply names
  };
  const Case cases[] = {
      {"POST", "POST", kGroups, NewGroup("mb-new", {"mb-b", "mb-none-1"}), "mb-none-1"},
      {"PUT", "PUT", "/scim/v2/Groups/mb-g", NewGroup("mb-g", {"mb-b", "mb-none-3"}), "mb-none-3"},
      {"PATCH add", "PATCH", "/scim/v2/Groups/mb-g", PatchOf(AddMembers({"mb-b", "mb-none-5"})),
       "mb-none-5"},
      {"PATCH add without a path", "PATCH", "/scim/v2/Groups/mb-g", PatchOf(pathless_add),
       "mb-none-4"},
      {"PATCH replace", "PATCH", "/scim/v2/Groups/mb-g", PatchOf(replace_members), "mb-none-2"},
      // Ids are exact: the column's collation would take this one for mb-b.
      {"PATCH add, other letter case", "PATCH", "/scim/v2/Groups/mb-g",
       PatchOf(AddMembers({"MB-B"})), "MB-B"},
      {"two missing: the first is named", "PATCH", "/scim/v2/Groups/mb-g",
       PatchOf(AddMembers({"mb-none-7", "mb-none-6"})), "mb-none-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(c.method, c.target, c.body);
    EXPECT_EQ(r.Status(), 400) << r.body;
    json::object body = Json(r);
    EXPECT_EQ(body["scimType"], "invalidValue") << r.body;
    const json::value* detail = body.if_contains("detail");
    EXPECT_TRUE(detail && detail->is_string() &&
                std::string(detail->as_string()).find('"' + c.missing + '"') != std::string::npos)
        << r.body;
    EXPECT_EQ(RowsOf(c.missing), "0");
    EXPECT_EQ(MembersOf("mb-g"), std::vector<std::string>{"mb-a"});
    EXPECT_EQ(RowsOf("mb-b"), "1");
    EXPECT_TRUE(Column("select name from `group` where name=?", "mb-new").empty());
    EXPECT_EQ(Send("GET", "/scim/v2/Users/" + c.missing).Status(), 404);
  }
  // Accounts that exist join as before.
  const Reply added = Send("PATCH", "/scim/v2/Groups/mb-g", PatchOf(AddMembers({"mb-b"})));
  EXPECT_EQ(added.Status(), 204) << added.body;
  EXPECT_EQ(MembersOf("mb-g"), (std::vector<std::string>{"mb-a", "mb-b"}));
}

// An account deleted while a PATCH that adds it waits for its rows: the
// check reads the rows as last committed and locks them, so the deletion is
// seen and the account is not made again by the join.
TEST_F(ScimMembersTest, AccountDeletedDuringTheChangeIsNotMadeAgain) {
  Create(NewUser("mb-d"), kUsers);
  Create(NewGroup("mb-dg"), kGroups);
  auto locker = pool_->Begin();
  ASSERT_TRUE(locker) << locker.Err().Text();
  ASSERT_TRUE(locker->Query("select id from `user` where account_id=? for update", "mb-d"));
  Reply r;
  std::thread request(
      [&] { r = Send("PATCH", "/scim/v2/Groups/mb-dg", PatchOf(AddMembers({"mb-d"}))); });
  EXPECT_FALSE(WaitingConnection().empty()) << "the change never waited for the account's rows";
  EXPECT_TRUE(locker->Exec("delete from `user` where account_id=?", "mb-d"));
  EXPECT_TRUE(locker->Commit());
  request.join();
  EXPECT_EQ(r.Status(), 400) << r.body;
  EXPECT_EQ(RowsOf("mb-d"), "0");
  EXPECT_TRUE(MembersOf("mb-dg").empty());
}

// Two changes that name the same accounts in opposite orders, let go at the
// same moment, both succeed: neither waits for the other in a cycle.
TEST_F(ScimMembersTest, OppositeOrdersBothSucceed) {
  for (const char* id : {"mb-o1", "mb-o2"}) Create(NewUser(id), kUsers);
  for (const char* id : {"mb-op", "mb-oq"}) Create(NewGroup(id), kGroups);
  auto locker = pool_->Begin();
  ASSERT_TRUE(locker) << locker.Err().Text();
  ASSERT_TRUE(locker->Query(
      "select id from `user` where account_id in ('mb-o1','mb-o2') order by id for update"));
  Reply p, q;
  std::thread first([&] {
    p = Send("PATCH", "/scim/v2/Groups/mb-op", PatchOf(AddMembers({"mb-o1", "mb-o2"})));
  });
  std::thread second([&] {
    q = Send("PATCH", "/scim/v2/Groups/mb-oq", PatchOf(AddMembers({"mb-o2", "mb-o1"})));
  });
  EXPECT_FALSE(WaitingConnection(2).empty()) << "the changes never both waited";
  EXPECT_TRUE(locker->Rollback());
  first.join();
  second.join();
  EXPECT_EQ(p.Status(), 204) << p.body;
  EXPECT_EQ(q.Status(), 204) << q.body;
  for (const char* group : {"mb-op", "mb-oq"}) {
    SCOPED_TRACE(group);
    EXPECT_EQ(MembersOf(group), (std::vector<std::string>{"mb-o1", "mb-o2"}));
  }
}

// A change whose connection is killed while it waits, after the first of
// its accounts was checked: it is refused and none of its members joined;
// sent again, it succeeds.
TEST_F(ScimMembersTest, KilledChangeWritesNothing) {
  for (const char* id : {"mb-k1", "mb-k2"}) Create(NewUser(id), kUsers);
  Create(NewGroup("mb-kg"), kGroups);
  const json::object patch = PatchOf(AddMembers({"mb-k1", "mb-k2"}));
  auto locker = pool_->Begin();
  ASSERT_TRUE(locker) << locker.Err().Text();
  ASSERT_TRUE(locker->Query("select id from `user` where account_id=? for update", "mb-k2"));
  Reply r;
  std::thread request([&] { r = Send("PATCH", "/scim/v2/Groups/mb-kg", patch); });
  const std::string victim = WaitingConnection();
  EXPECT_FALSE(victim.empty()) << "the change never waited for the second account";
  if (!victim.empty()) {
    EXPECT_TRUE(pool_->Exec("kill " + victim));
  }
  request.join();
  EXPECT_TRUE(locker->Rollback());
  EXPECT_EQ(r.Status(), 500) << r.body;
  EXPECT_TRUE(MembersOf("mb-kg").empty());
  const Reply again = Send("PATCH", "/scim/v2/Groups/mb-kg", patch);
  EXPECT_EQ(again.Status(), 204) << again.body;
  EXPECT_EQ(MembersOf("mb-kg"), (std::vector<std::string>{"mb-k1", "mb-k2"}));
}

}  // namespace
}  // namespace zandrel::test
