// externalId of users and groups: written by every way of changing the
// resource, in the same transaction, read back by GET, part of the version,
// and deleted with the resource. Identifiers start with "ex-" so the sample
// data and other tests do not meet them.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "agent/scim_client.h"

namespace zandrel::test {
namespace {

namespace json = boost::json;

struct Step {
  std::string name, method;
  json::value body;
  std::string want;  // the externalId stored and replied afterwards
};

class ScimExternalIdTest : public ScimClientTest {
 protected:
  // Runs each step on resource `id` of `type` in turn; after each, the table
  // and GET hold `want`, and a changed externalId is a new version.
  void RunSteps(const std::string& type, const std::string& path, const std::string& id,
                const std::vector<Step>& steps) {
    std::string etag, last, last_id;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      const Reply r = Send(s.method, s.method == "POST" ? path : path + "/" + id, s.body);
      EXPECT_LT(r.Status(), 300) << r.body;
      EXPECT_EQ(StoredExternalId(type, id), s.want);
      if (s.method == "DELETE") continue;
      EXPECT_EQ(Replied(path + "/" + id, &etag), s.want);
      if (!last.empty() && s.want != last_id) {
        EXPECT_NE(etag, last) << "the version is the same";
      }
      last = etag;
      last_id = s.want;
    }
  }
  // externalId as GET replies it, or "<none>"; the reply's ETag in `etag`.
  std::string Replied(const std::string& path, std::string* etag = nullptr) {
    const Reply r = Send("GET", path);
    if (etag) *etag = r.Header("etag");
    json::object body = Json(r);
    const json::value* v = body.if_contains("externalId");
    if (r.Status() != 200) return "status " + std::to_string(r.Status());
    return v && v->is_string() ? std::string(v->as_string()) : "<none>";
  }
};

json::object Op(const char* op, const char* path, json::value value = nullptr) {
  json::object out{{"op", op}};
  if (path) out["path"] = path;
  if (!value.is_null()) out["value"] = std::move(value);
  return out;
}

TEST_F(ScimExternalIdTest, UsersKeepTheirExternalId) {
  const std::vector<Step> steps = {
      {"POST", "POST", NewUser("ex-u", {{"externalId", "E-1"}}), "E-1"},
      {"PUT with another", "PUT", NewUser("ex-u", {{"externalId", "e-1"}}), "e-1"},
      {"PATCH with a path", "PATCH", PatchOf({Op("replace", "externalId", "E-2")}), "E-2"},
      {"PATCH without a path", "PATCH",
       PatchOf({Op("replace", nullptr, json::object{{"externalId", "E-3"}})}), "E-3"},
      {"PATCH of another attribute", "PATCH", PatchOf({Op("replace", "displayName", "U")}), "E-3"},
      {"PATCH remove", "PATCH", PatchOf({Op("remove", "externalId")}), "<none>"},
      {"PATCH add", "PATCH", PatchOf({Op("add", "externalId", "E-4")}), "E-4"},
      {"PUT with a null one", "PUT", NewUser("ex-u", {{"externalId", nullptr}}), "<none>"},
      {"PATCH add again", "PATCH", PatchOf({Op("add", "externalId", "E-6")}), "E-6"},
      {"PUT without it", "PUT", NewUser("ex-u"), "<none>"},
      {"PUT with it again", "PUT", NewUser("ex-u", {{"externalId", "E-5"}}), "E-5"},
      {"DELETE", "DELETE", nullptr, "<none>"},
  };
  RunSteps("User", kUsers, "ex-u", steps);
  // A PUT that changes only the externalId is an Update of the account.
  ASSERT_EQ(Send("POST", kUsers, NewUser("ex-audit")).Status(), 201);
  const std::size_t rows = AuditRows("ex-audit").size();
  const Reply put =
      Send("PUT", "/scim/v2/Users/ex-audit", NewUser("ex-audit", {{"externalId", "A"}}));
  ASSERT_EQ(put.Status(), 200) << put.body;
  const std::vector<AuditRow> audit = AuditRows("ex-audit");
  ASSERT_EQ(audit.size(), rows + 1);
  EXPECT_EQ(audit.back().OpType, "Update");
}

TEST_F(ScimExternalIdTest, GroupsKeepTheirExternalId) {
  ASSERT_EQ(Send("POST", kUsers, NewUser("ex-m")).Status(), 201);
  const std::vector<Step> steps = {
      {"POST", "POST", NewGroup("ex-g", {"ex-m"}, {{"externalId", "G-1"}}), "G-1"},
      {"PUT with another", "PUT", NewGroup("ex-g", {"ex-m"}, {{"externalId", "G-2"}}), "G-2"},
      {"PATCH with a path", "PATCH", PatchOf({Op("replace", "externalId", "G-3")}), "G-3"},
      {"PATCH without a path", "PATCH",
       PatchOf({Op("replace", nullptr, json::object{{"externalId", "g-3"}})}), "g-3"},
      {"PATCH of the members", "PATCH", PatchOf({Op("remove", "members")}), "g-3"},
      {"PATCH remove", "PATCH", PatchOf({Op("remove", "externalId")}), "<none>"},
      {"PATCH add with members", "PATCH",
       PatchOf({Op("add", "externalId", "G-4"),
                Op("add", "members", json::array{json::object{{"value", "ex-m"}}})}),
       "G-4"},
      {"PUT without it", "PUT", NewGroup("ex-g", {"ex-m"}), "<none>"},
      {"PUT with it again", "PUT", NewGroup("ex-g", {"ex-m"}, {{"externalId", "G-5"}}), "G-5"},
      {"DELETE", "DELETE", nullptr, "<none>"},
  };
  RunSteps("Group", kGroups, "ex-g", steps);
  EXPECT_TRUE(MembersOf("ex-g").empty());
}

// A write that fails after its externalId was written leaves the one before:
// the two are one transaction.
TEST_F(ScimExternalIdTest, AFailedWriteKeepsTheExternalIdBefore) {
  ASSERT_EQ(Send("POST", kUsers, NewUser("ex-r", {{"externalId", "R-1"}})).Status(), 201);
  ASSERT_EQ(Send("POST", kGroups, NewGroup("ex-rg", {}, {{"externalId", "RG-1"}})).Status(), 201);
  // The server refuses a write of the user's rows after the externalId
  // was written, or the write of the externalId itself.
  struct Trigger {
    const char* name;
    std::string create;
  };
  const Trigger triggers[] = {
      {"ex_refuse_rows",
       "create trigger ex_refuse_rows before update on `user` for each row begin if "
       "new.account_id like 'ex-r%' then signal sqlstate '45000' set message_text='refused'; end "
       "if; end"},
      {"ex_refuse_id",
       "create trigger ex_refuse_id before insert on zandrel_external_id for each row begin if "
       "new.external_id='R-refused' then signal sqlstate '45000' set message_text='refused'; end "
       "if; end"},
  };
  for (const Trigger& t : triggers) ASSERT_TRUE(pool_->Exec(t.create)) << t.name;
  struct Case {
    std::string name, method, target;
    json::value body;
    int status;
  };
  const Case cases[] = {
      {"PUT of a user", "PUT", "/scim/v2/Users/ex-r", NewUser("ex-r", {{"externalId", "R-2"}}),
       500},
      {"PATCH of a user", "PATCH", "/scim/v2/Users/ex-r",
       PatchOf({Op("replace", "externalId", "R-3")}), 500},
      {"POST of a user", "POST", kUsers, NewUser("ex-new", {{"externalId", "R-refused"}}), 500},
      // The group's externalId is written before its members are checked.
      {"PUT of a group naming a missing member", "PUT", "/scim/v2/Groups/ex-rg",
       NewGroup("ex-rg", {"ex-none"}, {{"externalId", "RG-2"}}), 400},
      {"PATCH of a group adding a missing member", "PATCH", "/scim/v2/Groups/ex-rg",
       PatchOf({Op("replace", "externalId", "RG-3"),
                Op("add", "members", json::array{json::object{{"value", "ex-none"}}})}),
       400},
      {"POST of a group naming a missing member", "POST", kGroups,
       NewGroup("ex-rg2", {"ex-none"}, {{"externalId", "RG-4"}}), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(c.method, c.target, c.body);
    EXPECT_EQ(r.Status(), c.status) << r.body;
    EXPECT_EQ(StoredExternalId("User", "ex-r"), "R-1");
    EXPECT_EQ(StoredExternalId("User", "ex-new"), "<none>");
    EXPECT_EQ(RowsOf("ex-new"), "0");
    EXPECT_EQ(StoredExternalId("Group", "ex-rg"), "RG-1");
    EXPECT_EQ(StoredExternalId("Group", "ex-rg2"), "<none>");
  }
  for (const Trigger& t : triggers) EXPECT_TRUE(pool_->Exec(std::string("drop trigger ") + t.name));
}

// An externalId holds at most 255 characters and no control character.
TEST_F(ScimExternalIdTest, ExternalIdsThatCannotBeStoredAreRefused) {
  const std::string longest(255, 'x'), wide = std::string(255, 'x').replace(0, 1, "\xc3\xa9");
  struct Case {
    std::string name, value;
    int status;
  };
  const Case cases[] = {
      {"255 characters", longest, 201},
      {"255 characters, one of two bytes", wide, 201},
      {"256 characters", longest + "x", 400},
      {"a control character", "E\n1", 400},
      {"a C1 control character",
       "E\xc2\x85"
       "1",
       400},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ex-len-" + std::to_string(n++);
    for (const auto& [type, path, body] :
         {std::tuple{"User", kUsers, NewUser(id, {{"externalId", c.value}})},
          std::tuple{"Group", kGroups, NewGroup(id, {}, {{"externalId", c.value}})}}) {
      SCOPED_TRACE(type);
      const Reply r = Send("POST", path, body);
      EXPECT_EQ(r.Status(), c.status) << r.body;
      EXPECT_EQ(StoredExternalId(type, id), c.status == 201 ? c.value : "<none>");
      if (c.status != 400) continue;
      json::object error = Json(r);
      EXPECT_EQ(error["scimType"], "invalidValue");
      EXPECT_NE(r.body.find("externalId"), std::string::npos) << r.body;
      EXPECT_EQ(Send("GET", std::string(path) + "/" + id).Status(), 404);
    }
  }
}

}  // namespace
}  // namespace zandrel::test
