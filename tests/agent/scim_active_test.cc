// A user's `active`: kept in a text column of every row of the account
// (status, "active"/"inactive", unless scim.active says otherwise), written
// by every way a client changes a user, read back as a boolean and
// filtered on. Settings the agent cannot use end the start. Identifiers
// start with "ac-" so the sample data and other tests do not meet them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/scim_client.h"

namespace zandrel::test {
namespace {

namespace json = boost::json;

class ScimActiveTest : public ScimClientTest {
 protected:
  // The column's value in every row of account `id`, in id order.
  std::vector<std::string> Stored(const std::string& id, const std::string& column = "status") {
    return Column("select coalesce(" + column +
                      ",'<NULL>') from `user` where binary account_id=? "
                      "order by id",
                  id);
  }
  // `active` of the user as GET replies it: "true", "false", or why not.
  std::string ActiveOf(const std::string& id) {
    const Reply r = Send("GET", "/scim/v2/Users/" + id);
    json::object body = Json(r);
    const json::value* active = body.if_contains("active");
    if (r.Status() != 200 || active == nullptr) return "no active: " + r.body;
    return json::serialize(*active);
  }
};

json::object Replace(const std::string& path, json::value value) {
  json::object op{{"op", "replace"}, {"value", std::move(value)}};
  if (!path.empty()) op["path"] = path;
  return op;
}

// Every way of writing `active`: the column of every row of the account
// holds the matching text and GET replies it; a write without `active`
// creates an active account and leaves an existing one as it is.
TEST_F(ScimActiveTest, EveryWriteStoresActiveOnEveryRow) {
  // An account of two rows: members of two roles with rows of their own.
  ASSERT_EQ(Send("POST", kUsers, NewUser("ac-rows")).Status(), 201);
  ASSERT_EQ(Send("POST", kGroups, NewGroup("ac-g1", {"ac-rows"})).Status(), 201);
  ASSERT_EQ(Send("POST", kGroups, NewGroup("ac-g2", {"ac-rows"})).Status(), 201);
  ASSERT_EQ(RowsOf("ac-rows"), "2");
  const auto bulk = [](const std::string& method, const std::string& path, json::object data) {
    json::object op{{"method", method}, {"path", path}, {"data", std::move(data)}};
    if (method == "POST") op["bulkId"] = "b1";
    return json::object{
        {"schemas", json::array{"urn:ietf:params:scim:api:messages:2.0:BulkRequest"}},
        {"Operations", json::array{std::move(op)}}};
  };
  struct Case {
    std::string name, method, target;
    json::value body;
    std::string id, want;  // the account written and `active` read back
  };
  const std::vector<Case> cases = {
      {"POST without active", "POST", kUsers, NewUser("ac-1"), "ac-1", "true"},
      {"POST inactive", "POST", kUsers, NewUser("ac-2", {{"active", false}}), "ac-2", "false"},
      {"POST with a null active", "POST", kUsers, NewUser("ac-4", {{"active", nullptr}}), "ac-4",
       "true"},
      {"PUT without active leaves it", "PUT", "/scim/v2/Users/ac-2", NewUser("ac-2"), "ac-2",
       "false"},
      {"PUT active", "PUT", "/scim/v2/Users/ac-2", NewUser("ac-2", {{"active", true}}), "ac-2",
       "true"},
      {"PUT inactive", "PUT", "/scim/v2/Users/ac-rows", NewUser("ac-rows", {{"active", false}}),
       "ac-rows", "false"},
      {"PATCH with a path", "PATCH", "/scim/v2/Users/ac-rows", PatchOf({Replace("active", true)}),
       "ac-rows", "true"},
      {"PATCH without a path", "PATCH", "/scim/v2/Users/ac-rows",
       PatchOf({Replace("", json::object{{"active", false}})}), "ac-rows", "false"},
      {"PATCH of another attribute leaves it", "PATCH", "/scim/v2/Users/ac-rows",
       PatchOf({Replace("displayName", "Row")}), "ac-rows", "false"},
      {"Bulk POST inactive", "POST", "/scim/v2/Bulk",
       bulk("POST", "/Users", NewUser("ac-3", {{"active", false}})), "ac-3", "false"},
      {"Bulk PATCH", "POST", "/scim/v2/Bulk",
       bulk("PATCH", "/Users/ac-3", PatchOf({Replace("active", true)})), "ac-3", "true"},
      {"Bulk PUT", "POST", "/scim/v2/Bulk",
       bulk("PUT", "/Users/ac-3", NewUser("ac-3", {{"active", false}})), "ac-3", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(c.method, c.target, c.body);
    EXPECT_LT(r.Status(), 300) << r.body;
    EXPECT_EQ(ActiveOf(c.id), c.want);
    const std::string text = c.want == "true" ? "active" : "inactive";
    const std::string rows = RowsOf(c.id);
    EXPECT_EQ(Stored(c.id), std::vector<std::string>(rows.empty() ? 0 : std::stoul(rows), text));
  }
}

// Only the inactive text reads as inactive; a deactivation is an Update of
// the account with a new version.
TEST_F(ScimActiveTest, OnlyTheInactiveTextReadsInactive) {
  ASSERT_EQ(Send("POST", kUsers, NewUser("ac-read")).Status(), 201);
  struct Case {
    const char* stored;  // nullptr: NULL
    std::string want;
  };
  const Case cases[] = {{nullptr, "true"},    {"", "true"},          {"disabled", "true"},
                        {"INACTIVE", "true"}, {"inactive ", "true"}, {"active", "true"},
                        {"inactive", "false"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? std::string("\"") + c.stored + "\"" : "NULL");
    auto set = c.stored ? pool_->Exec("update `user` set status=? where account_id='ac-read'",
                                      std::string(c.stored))
                        : pool_->Exec("update `user` set status=NULL where account_id='ac-read'");
    ASSERT_TRUE(set) << set.Err().Text();
    EXPECT_EQ(ActiveOf("ac-read"), c.want);
    // A PATCH that leaves `active` as it reads leaves the text as it is.
    for (const json::object& op :
         {Replace("displayName", "R"), Replace("active", c.want == "true")}) {
      const Reply patched = Send("PATCH", "/scim/v2/Users/ac-read", PatchOf({op}));
      EXPECT_EQ(patched.Status(), 200) << patched.body;
      EXPECT_EQ(Stored("ac-read"), std::vector<std::string>{c.stored ? c.stored : "<NULL>"});
    }
  }

  ASSERT_EQ(Send("POST", kUsers, NewUser("ac-audit")).Status(), 201);
  const std::string before = Send("GET", "/scim/v2/Users/ac-audit").Header("etag");
  const std::size_t rows = AuditRows("ac-audit").size();
  const Reply off = Send("PATCH", "/scim/v2/Users/ac-audit", PatchOf({Replace("active", false)}));
  ASSERT_EQ(off.Status(), 200) << off.body;
  EXPECT_NE(off.Header("etag"), before);
  const std::vector<AuditRow> audit = AuditRows("ac-audit");
  ASSERT_EQ(audit.size(), rows + 1);
  EXPECT_EQ(audit.back().OpType, "Update");
}

// `active eq false` selects the inactive accounts only.
TEST_F(ScimActiveTest, FilterOnActive) {
  for (const char* id : {"ac-f-on", "ac-f-off1", "ac-f-off2"}) {
    const bool on = std::string(id) == "ac-f-on";
    ASSERT_EQ(Send("POST", kUsers, NewUser(id, {{"active", on}})).Status(), 201);
  }
  // Texts other than the inactive one read active, in the database's
  // condition as in the resource: letter case and trailing blanks count.
  const std::pair<const char*, const char*> odd[] = {
      {"ac-f-odd1", "INACTIVE"}, {"ac-f-odd2", "inactive "}, {"ac-f-odd3", nullptr}};
  for (const auto& [id, text] : odd) {
    ASSERT_EQ(Send("POST", kUsers, NewUser(id)).Status(), 201);
    auto set =
        text ? pool_->Exec("update `user` set status=? where account_id=?", std::string(text),
                           std::string(id))
             : pool_->Exec("update `user` set status=NULL where account_id=?", std::string(id));
    ASSERT_TRUE(set) << set.Err().Text();
  }
  const std::vector<std::string> on{"ac-f-odd1", "ac-f-odd2", "ac-f-odd3", "ac-f-on"};
  struct Case {
    std::string filter;  // URL-encoded
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"active%20eq%20false%20and%20userName%20sw%20%22ac-f-%22", {"ac-f-off1", "ac-f-off2"}},
      {"active%20eq%20true%20and%20userName%20sw%20%22ac-f-%22", on},
      {"active%20ne%20false%20and%20userName%20sw%20%22ac-f-%22", on},
      {"userName%20sw%20%22ac-f-%22%20and%20active%20ne%20true", {"ac-f-off1", "ac-f-off2"}},
      {"userName%20sw%20%22ac-f-%22%20and%20not%20(active%20eq%20true)",
       {"ac-f-off1", "ac-f-off2"}},
      {"userName%20sw%20%22ac-f-%22%20and%20(active%20eq%20true%20or%20userName%20eq%20%22x%22)",
       on},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const Reply r = Send("GET", std::string(kUsers) + "?filter=" + c.filter);
    ASSERT_EQ(r.Status(), 200) << r.body;
    std::vector<std::string> got;
    json::object body = Json(r);
    for (const json::value& each : body["Resources"].as_array()) {
      got.emplace_back(each.at("userName").as_string());
      EXPECT_EQ(each.at("active").as_bool(), c.want.back() == "ac-f-on");
    }
    EXPECT_EQ(got, c.want);
  }
}

// Another column and other texts, as scim.active sets them.
class ScimActiveColumnTest : public ScimActiveTest {
 protected:
  static void SetUpTestSuite() {
    StartScim(BaseConfig(),
              "  active:\n    column: description\n    activeValue: enabled\n"
              "    inactiveValue: disabled\n");
  }
};

TEST_F(ScimActiveColumnTest, TheSettingsNameTheColumnAndTexts) {
  ASSERT_EQ(Send("POST", kUsers, NewUser("ac-col", {{"active", false}})).Status(), 201);
  EXPECT_EQ(Stored("ac-col", "description"), std::vector<std::string>{"disabled"});
  EXPECT_EQ(Stored("ac-col", "status"), std::vector<std::string>{"<NULL>"});
  EXPECT_EQ(ActiveOf("ac-col"), "false");
  ASSERT_EQ(Send("PATCH", "/scim/v2/Users/ac-col", PatchOf({Replace("active", true)})).Status(),
            200);
  EXPECT_EQ(Stored("ac-col", "description"), std::vector<std::string>{"enabled"});
  EXPECT_EQ(ActiveOf("ac-col"), "true");
  // The default texts mean nothing here.
  ASSERT_TRUE(pool_->Exec("update `user` set status='inactive' where account_id='ac-col'"));
  EXPECT_EQ(ActiveOf("ac-col"), "true");
}

// Settings that cannot be used end the start with status 3 and one line
// naming the setting.
TEST(ScimActiveSettings, UnusableSettingsEndTheStart) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  struct Case {
    std::string name, active_yaml, names;
  };
  const std::string long_text(33, 'x');  // status holds 32 characters
  const Case cases[] = {
      {"a column another attribute stores", "    column: email\n", "scim.active.column"},
      {"the id column", "    column: account_id\n", "scim.active.column"},
      {"the role column", "    column: group_name\n", "scim.active.column"},
      {"a password column", "    column: password_sha512\n", "scim.active.column"},
      {"a time column", "    column: update_time\n", "scim.active.column"},
      {"no column of user", "    column: \"status; drop table user\"\n", "scim.active.column"},
      {"a column name in other letter case", "    column: STATUS\n", "scim.active.column"},
      {"texts that are the same", "    activeValue: inactive\n",
       "scim.active.activeValue and scim.active.inactiveValue must differ"},
      {"a text longer than the column", "    inactiveValue: " + long_text + "\n",
       "scim.active.inactiveValue"},
      {"a text longer than a smaller column",
       "    column: gender\n    activeValue: enabled-yes-ok-x\n"
       "    inactiveValue: enabled-yes-ok-xy\n",
       "scim.active.inactiveValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        dir.Write("settings.yaml", "http:\n  port: 1\nscim:\n  active:\n" + c.active_yaml);
    ASSERT_FALSE(path.empty());
    const RunResult r = RunZandrel({"-c", path}, dir.Path());
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("settings.yaml: " + c.names), std::string::npos) << r.out;
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
  }
}

}  // namespace
}  // namespace zandrel::test
