// The SCIM service over the real agent and database: the bearer check and
// its throttle, users as accounts (rows, audit rows, password form),
// filters, PATCH, versions, groups as roles, and error replies. Identifiers
// start with "sc-" so the sample data and other tests do not meet them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/agent_env.h"
#include "platform/crypto.h"

namespace zandrel::test {
namespace {

namespace json = boost::json;

constexpr const char* kToken = "sc-test-bearer-token";
constexpr const char* kUserUrn = "urn:ietf:params:scim:schemas:core:2.0:User";

json::value Parse(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return nullptr;
  return v;
}

class ScimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AgentConfig config = BaseConfig();
    config.log_level = "info";
    config.extra_yaml = "scim:\n  bearerTokens:\n    - \"" + crypto::Sha256Hex(kToken) + "\"\n";
    agent_ = StartAgent(config).release();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(agent_, nullptr);
    pool_ = TestPool();
    ASSERT_NE(pool_, nullptr);
  }

  static Reply Send(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::string& headers = std::string("Authorization: Bearer ") + kToken +
                                                 "\r\nContent-Type: application/scim+json\r\n",
                    const std::string& source = "") {
    return Exchange(agent_->Port(), MakeRequest(method, target, body, headers), agent_->Host(),
                    source);
  }
  static json::object Body(const Reply& r) {
    json::value v = Parse(r.body);
    return v.is_object() ? v.as_object() : json::object{};
  }
  std::vector<std::string> Column(const std::string& sql, const std::string& arg) {
    std::vector<std::string> out;
    auto rows = pool_->Query(sql, arg);
    if (!rows) {
      ADD_FAILURE() << rows.Err().Text();
      return out;
    }
    for (const auto& row : rows->rows) out.push_back(row.At(0).value_or("<NULL>"));
    return out;
  }
  void Exec(const std::string& sql, const std::string& arg) {
    auto done = pool_->Exec(sql, arg);
    ASSERT_TRUE(done.Ok()) << done.Err().Text();
  }

  // Removes every account and group whose name starts with "sc-bk-".
  void ClearBulkRows() {
    for (const char* sql : {"delete from `user` where account_id like 'sc-bk-%' or "
                            "group_name like 'sc-bk-%'",
                            "delete from `group` where name like 'sc-bk-%'"}) {
      auto done = pool_->Exec(sql);
      ASSERT_TRUE(done.Ok()) << done.Err().Text();
    }
  }

  // The accounts and groups whose names start with "sc-bk-", as "accounts:
  // a b; groups: g(a b) h()", each list in order.
  std::string BulkState() {
    std::string out = "accounts:";
    auto accounts = pool_->Query(
        "select distinct account_id from `user` where account_id like 'sc-bk-%' "
        "order by account_id");
    if (!accounts) return accounts.Err().Text();
    for (const auto& row : accounts->rows) out += " " + row.At(0).value_or("<NULL>");
    out += "; groups:";
    auto groups = pool_->Query("select name from `group` where name like 'sc-bk-%' order by name");
    if (!groups) return groups.Err().Text();
    for (const auto& group : groups->rows) {
      const std::string name = group.At(0).value_or("<NULL>");
      out += " " + name + "(";
      auto members = pool_->Query(
          "select account_id from `user` where group_name=? order by account_id", name);
      if (!members) return members.Err().Text();
      for (std::size_t i = 0; i < members->rows.size(); ++i) {
        out += (i ? " " : "") + members->rows[i].At(0).value_or("<NULL>");
      }
      out += ")";
    }
    return out;
  }

  static inline Agent* agent_ = nullptr;
  std::shared_ptr<mysql::Pool> pool_;
};

std::string UserBody(const std::string& id, const std::string& extra = "") {
  return std::string(R"({"schemas":[")") + kUserUrn + R"("],"userName":")" + id + "\"" + extra +
         "}";
}

TEST(ScimOff, WithoutTokensEveryPathIsAnUnknownPath) {
  auto agent = StartAgent(BaseConfig());
  ASSERT_NE(agent, nullptr);
  const Reply unknown = Exchange(agent->Port(), MakeRequest("GET", "/no/such/path"), agent->Host());
  for (const char* request : {"GET /scim/v2/Users", "PATCH /scim/v2/Users/x",
                              "GET /scim/v2/ServiceProviderConfig", "POST /scim/v2/Groups"}) {
    SCOPED_TRACE(request);
    const std::string text(request);
    const std::size_t space = text.find(' ');
    const Reply r = Exchange(agent->Port(),
                             MakeRequest(text.substr(0, space), text.substr(space + 1), "",
                                         std::string("Authorization: Bearer ") + kToken + "\r\n"),
                             agent->Host());
    EXPECT_EQ(r.Status(), 404);
    EXPECT_EQ(r.body, unknown.body);
  }
}

TEST_F(ScimTest, BearerCheckRefusesAndThrottles) {
  struct Case {
    const char* name;
    std::string headers;
  };
  const std::vector<Case> cases = {
      {"missing", ""},
      {"wrong token", "Authorization: Bearer not-the-token\r\n"},
      {"other scheme", std::string("Authorization: Basic ") + kToken + "\r\n"},
      {"digest itself", "Authorization: Bearer " + crypto::Sha256Hex(kToken) + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send("GET", "/scim/v2/Users", "", c.headers, "127.0.0.7");
    EXPECT_EQ(r.Status(), 401);
    EXPECT_TRUE(r.Header("www-authenticate").starts_with("Bearer"));
    EXPECT_EQ(r.Header("content-type"), "application/scim+json");
    EXPECT_EQ(Body(r)["status"], "401");
  }
  EXPECT_EQ(Send("GET", "/scim/v2/ServiceProviderConfig", "",
                 std::string("authorization: bearer ") + kToken + "\r\n", "127.0.0.7")
                .Status(),
            200);
  // Ten wrong tokens from one address block it, the right token included;
  // another address is not affected.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(
        Send("GET", "/scim/v2/Users", "", "Authorization: Bearer guess\r\n", "127.0.0.8").Status(),
        401);
  }
  const std::string right = std::string("Authorization: Bearer ") + kToken + "\r\n";
  EXPECT_EQ(Send("GET", "/scim/v2/ServiceProviderConfig", "", right, "127.0.0.8").Status(), 401);
  EXPECT_EQ(Send("GET", "/scim/v2/ServiceProviderConfig", "", right, "127.0.0.9").Status(), 200);
  EXPECT_EQ(agent_->AllOutput().find(kToken), std::string::npos) << "the token is in the output";
}

TEST_F(ScimTest, UserLifecycleWritesEveryRowWithAuditRows) {
  const std::string id = "sc-life";
  Reply created = Send(
      "POST", "/scim/v2/Users",
      UserBody(
          id,
          R"(,"displayName":"Life","name":{"familyName":"Doe","formatted":"L Doe"},)"
          R"("emails":[{"value":"l@example.com","type":"work","primary":true}],)"
          R"("phoneNumbers":[{"value":"1","type":"work"},{"value":"2","type":"mobile"}],)"
          R"("password":"s3cret-Pass","urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":)"
          R"({"employeeNumber":"E9","organization":"Org"})"));
  ASSERT_EQ(created.Status(), 201) << created.body;
  EXPECT_EQ(created.Header("content-type"), "application/scim+json");
  EXPECT_TRUE(created.Header("location").ends_with("/scim/v2/Users/sc-life"));
  json::object user = Body(created);
  EXPECT_EQ(user["id"], "sc-life");
  EXPECT_EQ(user["displayName"], "Life");
  EXPECT_FALSE(user.contains("password"));
  EXPECT_EQ(user["meta"].at("version").as_string(), created.Header("etag"));
  EXPECT_EQ(Column("select "
                   "concat_ws('|',name,sn,real_name,email,telephone_number,mobile,employee_number,"
                   "organize) from `user` where account_id=?",
                   id),
            std::vector<std::string>{"Life|Doe|L Doe|l@example.com|1|2|E9|Org"});
  // The password is kept as a SHA-512 crypt(3) hash that checks.
  const auto hash = Column("select password_sha512 from `user` where account_id=?", id);
  ASSERT_EQ(hash.size(), 1u);
  EXPECT_TRUE(hash[0].starts_with("$6$"));
  EXPECT_TRUE(crypto::PasswordMatches("s3cret-Pass", hash[0]));

  const Reply again = Send("POST", "/scim/v2/Users", UserBody(id));
  EXPECT_EQ(again.Status(), 409);
  EXPECT_EQ(Body(again)["scimType"], "uniqueness");

  // A second row (another role) of the account: both rows change together.
  Exec("insert into `user`(account_id,name,group_name) values (?,'Life','sc-role-x')", id);
  const std::string etag = created.Header("etag");
  const std::string patch =
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[)"
      R"({"op":"replace","path":"emails[type eq \"work\"].value","value":"new@example.com"},)"
      R"({"op":"replace","value":{"displayName":"Renamed"}}]})";
  const Reply stale =
      Send("PATCH", "/scim/v2/Users/sc-life", patch,
           std::string("Authorization: Bearer ") + kToken + "\r\nIf-Match: W/\"0000\"\r\n");
  EXPECT_EQ(stale.Status(), 412);
  const Reply patched = Send("PATCH", "/scim/v2/Users/sc-life", patch);
  ASSERT_EQ(patched.Status(), 200) << patched.body;
  EXPECT_EQ(
      Column("select concat(name,'|',email,'|',ifnull(group_name,'-')) from `user` where "
             "account_id=? order by id",
             id),
      (std::vector<std::string>{"Renamed|new@example.com|-", "Renamed|new@example.com|sc-role-x"}));
  json::object after = Body(patched);
  EXPECT_NE(after["meta"].at("version"), user["meta"].at("version"));
  ASSERT_TRUE(after["groups"].is_array());
  EXPECT_EQ(after["groups"].as_array().at(0).at("value"), "sc-role-x");

  const Reply put = Send("PUT", "/scim/v2/Users/sc-life", UserBody(id, R"(,"displayName":"Put")"));
  ASSERT_EQ(put.Status(), 200) << put.body;
  EXPECT_EQ(Column("select ifnull(email,'<NULL>') from `user` where account_id=? limit 1", id),
            std::vector<std::string>{"<NULL>"});
  EXPECT_EQ(Send("PUT", "/scim/v2/Users/sc-life", UserBody("sc-other")).Status(), 400);

  EXPECT_EQ(Send("GET", "/scim/v2/Users/sc-life?attributes=userName").Status(), 200);
  EXPECT_EQ(Send("DELETE", "/scim/v2/Users/sc-life").Status(), 204);
  EXPECT_TRUE(Column("select id from `user` where account_id=?", id).empty());
  EXPECT_EQ(Send("GET", "/scim/v2/Users/sc-life").Status(), 404);
  EXPECT_EQ(Send("DELETE", "/scim/v2/Users/sc-life").Status(), 404);

  std::vector<std::string> types;
  for (const AuditRow& row : AuditRows(id)) {
    EXPECT_EQ(row.Sip, "127.0.0.1");
    types.push_back(row.OpType);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"Add", "Update", "Update", "View", "Delete"}));
}

TEST_F(ScimTest, FiltersSelectTheSameAccountsInSqlAndInMemory) {
  for (const char* id : {"sc-f-ann", "sc-f-bob", "sc-f-cy"}) {
    const std::string name = std::string(id).substr(5);
    const Reply r =
        Send("POST", "/scim/v2/Users",
             UserBody(id, ",\"displayName\":\"" + name + "\",\"emails\":[{\"value\":\"" + name +
                              "@x.org\"}]" + (name == "cy" ? "" : ",\"userType\":\"staff\"")));
    ASSERT_EQ(r.Status(), 201) << r.body;
  }
  struct Case {
    std::string filter;
    std::set<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"(userName eq "sc-f-ann")", {"sc-f-ann"}},
      {R"(userName sw "sc-f-" and displayName ne "bob")", {"sc-f-ann", "sc-f-cy"}},
      {R"(userName sw "sc-f-" and not (userType pr))", {"sc-f-cy"}},
      {R"(userName sw "sc-f-" and (emails.value co "bob@" or displayName eq "CY"))",
       {"sc-f-bob", "sc-f-cy"}},
      {R"(userName sw "sc-f-" and emails[value ew ".org" and value sw "a"])", {"sc-f-ann"}},
      {R"(userName eq "sc-f-none")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string query;
    for (char ch : c.filter) {
      if (ch == ' ')
        query += "%20";
      else if (ch == '"')
        query += "%22";
      else if (ch == '[')
        query += "%5B";
      else if (ch == ']')
        query += "%5D";
      else
        query += ch;
    }
    const Reply r = Send("GET", "/scim/v2/Users?filter=" + query);
    ASSERT_EQ(r.Status(), 200) << r.body;
    json::object list = Body(r);
    std::set<std::string> got;
    for (const json::value& u : list["Resources"].as_array())
      got.insert(std::string(u.at("id").as_string()));
    EXPECT_EQ(got, c.ids);
    EXPECT_EQ(list["totalResults"].as_int64(), static_cast<std::int64_t>(c.ids.size()));
  }
  const Reply page =
      Send("GET", "/scim/v2/Users?filter=userName%20sw%20%22sc-f-%22&startIndex=2&count=1");
  json::object p = Body(page);
  EXPECT_EQ(p["totalResults"].as_int64(), 3);
  ASSERT_EQ(p["Resources"].as_array().size(), 1u);
  EXPECT_EQ(p["Resources"].as_array()[0].at("id"), "sc-f-bob");

  struct Bad {
    std::string target;
    int status;
    std::string scim_type;
  };
  for (const Bad& b :
       std::vector<Bad>{{"/scim/v2/Users?filter=userName%20eq", 400, "invalidFilter"},
                        {"/scim/v2/Users?filter=nosuch%20eq%20%22x%22", 400, "invalidFilter"},
                        {"/scim/v2/Users?count=x", 400, "invalidValue"}}) {
    SCOPED_TRACE(b.target);
    const Reply r = Send("GET", b.target);
    EXPECT_EQ(r.Status(), b.status);
    EXPECT_EQ(Body(r)["scimType"], b.scim_type.c_str());
  }
}

TEST_F(ScimTest, RequestBodiesAreCheckedBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::string body;
    std::string headers;
    int status;
    std::string scim_type;
  };
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::vector<Case> cases = {
      {"not JSON", "{", auth, 400, "invalidSyntax"},
      {"text/plain", UserBody("sc-bad-1"), auth + "Content-Type: text/plain\r\n", 415, ""},
      {"no schemas", R"({"userName":"sc-bad-2"})", auth, 400, "invalidSyntax"},
      {"no userName", std::string(R"({"schemas":[")") + kUserUrn + R"("]})", auth, 400,
       "invalidValue"},
      {"wrong type", UserBody("sc-bad-3", R"(,"displayName":5)"), auth, 400, "invalidValue"},
      {"phone type not stored",
       UserBody("sc-bad-4", R"(,"phoneNumbers":[{"value":"1","type":"fax"}])"), auth, 400,
       "invalidValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send("POST", "/scim/v2/Users", c.body, c.headers);
    EXPECT_EQ(r.Status(), c.status) << r.body;
    json::object body = Body(r);
    EXPECT_EQ(body["schemas"].at(0), "urn:ietf:params:scim:api:messages:2.0:Error");
    if (c.scim_type.empty()) {
      EXPECT_FALSE(body.contains("scimType"));
    } else {
      EXPECT_EQ(body["scimType"], c.scim_type.c_str());
    }
  }
  EXPECT_TRUE(Column("select id from `user` where account_id like ?", "sc-bad-%").empty());
}

TEST_F(ScimTest, GroupsAreRolesChangedByUnits) {
  for (const char* id : {"sc-g-a", "sc-g-b", "sc-g-c"}) {
    ASSERT_EQ(Send("POST", "/scim/v2/Users", UserBody(id)).Status(), 201);
  }
  const auto members = [&]() {
    return Column("select distinct account_id from `user` where group_name=? order by account_id",
                  "sc-grp");
  };
  const Reply created =
      Send("POST", "/scim/v2/Groups",
           R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],)"
           R"("displayName":"sc-grp","members":[{"value":"sc-g-a"},{"value":"sc-g-b"}]})");
  ASSERT_EQ(created.Status(), 201) << created.body;
  EXPECT_EQ(members(), (std::vector<std::string>{"sc-g-a", "sc-g-b"}));
  EXPECT_EQ(
      Send("POST", "/scim/v2/Groups",
           R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":"sc-grp"})")
          .Status(),
      409);

  const std::string patch_head =
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[)";
  Reply p = Send("PATCH", "/scim/v2/Groups/sc-grp",
                 patch_head + R"({"op":"add","path":"members","value":[{"value":"sc-g-c"}]}]})");
  ASSERT_EQ(p.Status(), 204) << p.body;
  EXPECT_EQ(members(), (std::vector<std::string>{"sc-g-a", "sc-g-b", "sc-g-c"}));
  p = Send("PATCH", "/scim/v2/Groups/sc-grp",
           patch_head + R"({"op":"remove","path":"members[value eq \"sc-g-a\"]"}]})");
  ASSERT_EQ(p.Status(), 204) << p.body;
  EXPECT_EQ(members(), (std::vector<std::string>{"sc-g-b", "sc-g-c"}));
  // Named members that are not there: a removal picks nothing (noTarget),
  // with or without a version to match; nothing changes.
  for (const std::string& extra :
       {std::string(),
        "If-Match: " + Send("GET", "/scim/v2/Groups/sc-grp").Header("etag") + "\r\n"}) {
    SCOPED_TRACE(extra);
    const Reply none =
        Send("PATCH", "/scim/v2/Groups/sc-grp",
             patch_head + R"({"op":"remove","path":"members[value eq \"sc-g-zz\"]"}]})",
             std::string("Authorization: Bearer ") + kToken + "\r\n" + extra);
    EXPECT_EQ(none.Status(), 400);
    EXPECT_EQ(Body(none)["scimType"], "noTarget");
  }
  EXPECT_EQ(members(), (std::vector<std::string>{"sc-g-b", "sc-g-c"}));
  // The account that left keeps its row (cleared), as a role removal does.
  EXPECT_EQ(Column("select count(*) from `user` where account_id=?", "sc-g-a"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(Send("PATCH", "/scim/v2/Groups/sc-grp",
                 patch_head + R"({"op":"replace","path":"displayName","value":"other"}]})")
                .Status(),
            400);

  const Reply got = Send("GET", "/scim/v2/Groups/sc-grp");
  ASSERT_EQ(got.Status(), 200);
  const std::string etag = got.Header("etag");
  const std::string put =
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],)"
      R"("displayName":"sc-grp","members":[{"value":"sc-g-a"},{"value":"sc-g-c"}]})";
  EXPECT_EQ(Send("PUT", "/scim/v2/Groups/sc-grp", put,
                 std::string("Authorization: Bearer ") + kToken + "\r\nIf-Match: W/\"stale\"\r\n")
                .Status(),
            412);
  const Reply replaced =
      Send("PUT", "/scim/v2/Groups/sc-grp", put,
           std::string("Authorization: Bearer ") + kToken + "\r\nIf-Match: " + etag + "\r\n");
  ASSERT_EQ(replaced.Status(), 200) << replaced.body;
  EXPECT_EQ(members(), (std::vector<std::string>{"sc-g-a", "sc-g-c"}));
  EXPECT_NE(replaced.Header("etag"), etag);

  const Reply list = Send(
      "GET", "/scim/v2/Groups?filter=displayName%20eq%20%22sc-grp%22&excludedAttributes=members");
  json::object l = Body(list);
  ASSERT_EQ(l["totalResults"].as_int64(), 1);
  EXPECT_FALSE(l["Resources"].as_array()[0].as_object().contains("members"));
  // Without the member rows a group has no version; with them, the one of
  // its own reply.
  EXPECT_FALSE(l["Resources"].as_array()[0].at("meta").as_object().contains("version"));
  json::object full = Body(Send("GET", "/scim/v2/Groups?filter=displayName%20eq%20%22sc-grp%22"));
  EXPECT_EQ(full["Resources"].as_array()[0].at("meta").at("version").as_string(),
            replaced.Header("etag"));
  const Reply by_member =
      Send("GET", "/scim/v2/Groups?filter=members%5Bvalue%20eq%20%22sc-g-c%22%5D");
  EXPECT_EQ(Body(by_member)["totalResults"].as_int64(), 1);

  EXPECT_EQ(Send("DELETE", "/scim/v2/Groups/sc-grp").Status(), 204);
  EXPECT_TRUE(members().empty());
  EXPECT_TRUE(Column("select name from `group` where name=?", "sc-grp").empty());
  EXPECT_EQ(Send("DELETE", "/scim/v2/Groups/sc-grp").Status(), 404);
}

TEST_F(ScimTest, BulkRunsInOrderWithReferencesAndStopsAfterErrors) {
  const std::string request =
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:BulkRequest"],"failOnErrors":2,"Operations":[)"
      R"({"method":"POST","path":"/Users","bulkId":"u","data":{"schemas":[")" +
      std::string(kUserUrn) +
      R"("],"userName":"sc-bulk-u"}},)"
      R"({"method":"POST","path":"/Groups","bulkId":"g","data":{"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],)"
      R"("displayName":"sc-bulk-g","members":[{"value":"bulkId:u"}]}},)"
      R"({"method":"POST","path":"/Users","bulkId":"dup","data":{"schemas":[")" +
      std::string(kUserUrn) +
      R"("],"userName":"sc-bulk-u"}},)"
      R"({"method":"DELETE","path":"/Users/bulkId:nobody"},)"
      R"({"method":"DELETE","path":"/Groups/sc-bulk-g"}]})";
  const Reply r = Send("POST", "/scim/v2/Bulk", request);
  ASSERT_EQ(r.Status(), 200) << r.body;
  json::object reply = Body(r);
  std::vector<std::string> statuses;
  for (const json::value& op : reply["Operations"].as_array()) {
    statuses.push_back(std::string(op.at("status").as_string()));
  }
  // The second error ends the request: the group's deletion never runs.
  EXPECT_EQ(statuses, (std::vector<std::string>{"201", "201", "409", "409"}));
  EXPECT_EQ(reply["Operations"].as_array()[2].at("response").at("scimType"), "uniqueness");
  EXPECT_TRUE(
      reply["Operations"].as_array()[0].at("location").as_string().ends_with("/Users/sc-bulk-u"));
  EXPECT_EQ(Column("select account_id from `user` where group_name=?", "sc-bulk-g"),
            std::vector<std::string>{"sc-bulk-u"});

  const std::string too_many_head =
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:BulkRequest"],"Operations":[)";
  std::string too_many = too_many_head;
  for (int i = 0; i <= 100; ++i)
    too_many += std::string(i ? "," : "") + R"({"method":"DELETE","path":"/Users/x"})";
  EXPECT_EQ(Send("POST", "/scim/v2/Bulk", too_many + "]}").Status(), 413);
}

// A /Bulk request body with these operations (the elements of "Operations").
std::string BulkOf(const std::string& operations) {
  return R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:BulkRequest"],"Operations":[)" +
         operations + "]}";
}

std::string PostUser(const std::string& bulk_id, const std::string& name) {
  return R"({"method":"POST","path":"/Users","bulkId":")" + bulk_id +
         R"(","data":{"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":")" +
         name + R"("}})";
}

std::string PostGroup(const std::string& bulk_id, const std::string& name,
                      const std::string& members = "") {
  return R"({"method":"POST","path":"/Groups","bulkId":")" + bulk_id +
         R"(","data":{"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":")" +
         name + R"(","members":[)" + members + "]}}";
}

// A PATCH of a group with one operation (its JSON object).
std::string PatchGroup(const std::string& path, const std::string& operation) {
  return R"({"method":"PATCH","path":")" + path +
         R"(","data":{"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[)" +
         operation + "]}}";
}

TEST_F(ScimTest, BulkReferencesNameOneResourceOfTheirType) {
  struct Case {
    const char* name;
    std::string before;  // operations run first, each must succeed
    std::string operations;
    int status;                         // of the whole request
    std::vector<std::string> statuses;  // of each operation, when 200
    std::string state;                  // of the database afterwards
  };
  const std::vector<Case> cases = {
      {"a repeated bulkId refuses the whole request before any operation runs",
       "",
       PostUser("u", "sc-bk-a") + "," + PostUser("u", "sc-bk-b") + "," +
           PostGroup("g", "sc-bk-g", R"({"value":"bulkId:u"})"),
       400,
       {},
       "accounts:; groups:"},
      {"a bulkId repeated by an operation other than POST is refused too",
       "",
       PostUser("u", "sc-bk-a") + "," +
           R"({"method":"DELETE","path":"/Users/sc-bk-x","bulkId":"u"})",
       400,
       {},
       "accounts:; groups:"},
      {"distinct bulkIds all run",
       "",
       PostUser("u", "sc-bk-a") + "," + PostUser("v", "sc-bk-b") + "," +
           PostGroup("g", "sc-bk-g", R"({"value":"bulkId:u"},{"value":"bulkId:v"})"),
       200,
       {"201", "201", "201"},
       "accounts: sc-bk-a sc-bk-b; groups: sc-bk-g(sc-bk-a sc-bk-b)"},
      {"a group's bulkId in a /Users path does not name the user of that id",
       PostUser("x", "sc-bk-g"),
       PostGroup("g", "sc-bk-g") + R"(,{"method":"DELETE","path":"/Users/bulkId:g"})",
       200,
       {"201", "409"},
       "accounts: sc-bk-g; groups: sc-bk-g()"},
      {"a user's bulkId in a /Groups path does not name the group of that id",
       PostGroup("x", "sc-bk-u"),
       PostUser("u", "sc-bk-u") + "," +
           PatchGroup("/Groups/bulkId:u", R"({"op":"add","path":"members","value":[)"
                                          R"({"value":"bulkId:u"}]})") +
           R"(,{"method":"DELETE","path":"/Groups/bulkId:u"})",
       200,
       {"201", "409", "409"},
       "accounts: sc-bk-u; groups: sc-bk-u()"},
      {"a reference in a path of its own type resolves",
       "",
       PostUser("u", "sc-bk-a") + "," + PostGroup("g", "sc-bk-g") + "," +
           PatchGroup("/Groups/bulkId:g",
                      R"({"op":"add","path":"members","value":[{"value":"bulkId:u"}]})") +
           R"(,{"method":"DELETE","path":"/Users/bulkId:u"})",
       200,
       {"201", "201", "204", "204"},
       "accounts:; groups: sc-bk-g()"},
      {"a group's members are accounts: a group's bulkId is no member",
       "",
       PostGroup("h", "sc-bk-h") + "," + PostGroup("g", "sc-bk-g", R"({"value":"bulkId:h"})") +
           "," +
           PatchGroup("/Groups/sc-bk-h",
                      R"({"op":"add","path":"members","value":[{"value":"bulkId:h"}]})") +
           "," +
           PatchGroup("/Groups/sc-bk-h", R"({"op":"add","value":{"members":[)"
                                         R"({"value":"bulkId:h"}]}})"),
       200,
       {"201", "409", "409", "409"},
       "accounts:; groups: sc-bk-h()"},
      {"a member's reference to a user resolves in a PATCH without a path",
       "",
       PostUser("u", "sc-bk-a") + "," + PostGroup("g", "sc-bk-g") + "," +
           PatchGroup("/Groups/bulkId:g",
                      R"({"op":"add","value":{"members":[{"value":"bulkId:u"}]}})"),
       200,
       {"201", "201", "204"},
       "accounts: sc-bk-a; groups: sc-bk-g(sc-bk-a)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearBulkRows();
    if (!c.before.empty()) {
      const Reply before = Send("POST", "/scim/v2/Bulk", BulkOf(c.before));
      ASSERT_EQ(before.Status(), 200) << before.body;
      const json::value done = json::parse(before.body);
      for (const json::value& op : done.at("Operations").as_array()) {
        ASSERT_EQ(op.at("status"), "201") << before.body;
      }
    }
    const Reply r = Send("POST", "/scim/v2/Bulk", BulkOf(c.operations));
    EXPECT_EQ(r.Status(), c.status) << r.body;
    boost::system::error_code ec;
    const json::value reply = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    const bool as_expected = !ec && r.Status() == c.status;
    if (as_expected && c.status == 200) {
      std::vector<std::string> statuses;
      for (const json::value& op : reply.at("Operations").as_array()) {
        statuses.push_back(std::string(op.at("status").as_string()));
        if (op.at("status") == "409") {
          EXPECT_EQ(op.at("response").at("scimType"), "invalidValue") << r.body;
        }
      }
      EXPECT_EQ(statuses, c.statuses) << r.body;
    } else if (as_expected) {
      EXPECT_EQ(reply.at("scimType"), "invalidValue") << r.body;
    }
    EXPECT_EQ(BulkState(), c.state);
  }
  ClearBulkRows();
}

TEST_F(ScimTest, DiscoveryTellsWhatIsBuilt) {
  json::object config = Body(Send("GET", "/scim/v2/ServiceProviderConfig"));
  EXPECT_EQ(config["patch"].at("supported"), true);
  EXPECT_EQ(config["etag"].at("supported"), true);
  EXPECT_EQ(config["sort"].at("supported"), false);
  EXPECT_EQ(config["changePassword"].at("supported"), false);
  json::object schemas = Body(Send("GET", "/scim/v2/Schemas"));
  ASSERT_EQ(schemas["totalResults"].as_int64(), 3);
  json::object types = Body(Send("GET", "/scim/v2/ResourceTypes"));
  EXPECT_EQ(types["totalResults"].as_int64(), 2);
  EXPECT_EQ(Send("GET", "/scim/v2/Schemas/urn:ietf:params:scim:schemas:core:2.0:Group").Status(),
            200);
}

}  // namespace
}  // namespace zandrel::test
