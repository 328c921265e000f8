// The SCIM service over the real agent and database: the bearer check and
// its throttle, users as accounts (rows, audit rows, password form),
// filters, PATCH, versions, groups as roles, error replies, locations made
// from the Host or the base URL, and the peak memory of large replies.
// Identifiers start with "sc-" so the sample data and other tests do not meet
// them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/agent_env.h"
#include "agent/scim_agent.h"
#include "platform/crypto.h"

namespace zandrel::test {
namespace {

namespace json = boost::json;

// The token goes out in plain text. The configurations written out further down hold only its
// SHA-256 hex digest, so a test that starts its own agent must hash this value into
// `bearerTokens`.
constexpr const char* kToken = kScimToken;
constexpr const char* kUserUrn = "urn:ietf:params:scim:schemas:core:2.0:User";

// Turns text that does not parse into a JSON null instead of throwing. A caller therefore can't
// tell broken text from a body that is literally `null`; both end up as "not an object".
json::value Parse(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return nullptr;
  return v;
}

// Tests in this suite go through `agent_` for requests and `pool_` for looking at the rows behind
// the replies. `agent_` is used from a static method, so it isn't tied to one test object; that is
// why the throttle test sends from addresses of its own instead of the default one, and why each
// test uses its own name prefix.
class ScimTest : public ScimAgentTest {
 protected:
  static Reply Send(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::string& headers = std::string("Authorization: Bearer ") + kToken +
                                                 "\r\nContent-Type: application/scim+json\r\n",
                    const std::string& source = "") {
    return Exchange(agent_->Port(), MakeRequest(method, target, body, headers), agent_->Host(),
                    source);
  }
  // Gives an empty object when the reply is no JSON object. `[]` on the result then yields null
  // for a missing key, so an EXPECT on it fails with a readable message, while a chained `.at()`
  // on such a null throws and ends the test.
  static json::object Body(const Reply& r) {
    json::value v = Parse(r.body);
    return v.is_object() ? v.as_object() : json::object{};
  }
  // Runs one statement with `arg` bound to its single placeholder. The ASSERT leaves only this
  // helper: the test is marked failed but goes on with its next line.
  void Exec(const std::string& sql, const std::string& arg) {
    auto done = pool_->Exec(sql, arg);
    ASSERT_TRUE(done.Ok()) << done.Err().Text();
  }

  // Removes every account and group whose name starts with "sc-bk-".
  void ClearBulkRows() {
    // Membership is a `user` row whose group_name holds the group, so rows are matched by account
    // and by group. Without the second condition, an account with another prefix that joined an
    // "sc-bk-" group would keep its row after the group is gone. The prefix does not match the
    // "sc-bulk-" names of the other bulk test.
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
    // One string for the whole state lets a test compare accounts, groups and memberships in a
    // single EXPECT, and a mismatch prints all of it. With nothing stored it is "accounts:;
    // groups:".
    std::string out = "accounts:";
    // An account has one row for each role it holds, so `distinct` is needed to list it once.
    auto accounts = pool_->Query(
        "select distinct account_id from `user` where account_id like 'sc-bk-%' "
        "order by account_id");
    // A failed query returns the error text as the state. It can't equal an expected state, so the
    // comparison fails and shows the database's message.
    if (!accounts) return accounts.Err().Text();
    for (const auto& row : accounts->rows) out += " " + row.At(0).value_or("<NULL>");
    out += "; groups:";
    auto groups = pool_->Query("select name from `group` where name like 'sc-bk-%' order by name");
    if (!groups) return groups.Err().Text();
    for (const auto& group : groups->rows) {
      const std::string name = group.At(0).value_or("<NULL>");
      out += " " + name + "(";
      // Neither `distinct` nor a prefix is used here, on purpose for the check: an account entered
      // twice in a group shows up twice, and a member with a foreign name shows up too.
      auto members = pool_->Query(
          "select account_id from `user` where group_name=? order by account_id", name);
      if (!members) return members.Err().Text();
      for (std::size_t i = 0; i < members->rows.size(); ++i) {
        // The blank goes before each member but the first, so a group without members prints as
        // "sc-bk-h()".
        out += (i ? " " : "") + members->rows[i].At(0).value_or("<NULL>");
      }
      out += ")";
    }
    return out;
  }
};

// `extra` is pasted in as raw JSON after the userName, so it must start with a comma, as in
// `,"displayName":"Put"`. Nothing is escaped; a quote in `id` would break the body.
std::string UserBody(const std::string& id, const std::string& extra = "") {
  return std::string(R"({"schemas":[")") + kUserUrn + R"("],"userName":")" + id + "\"" + extra +
         "}";
}

// Takes plain account ids and wraps each one as a member object. An empty vector still sends
// `"members":[]`, not a body without the attribute.
std::string GroupBody(const std::string& name, const std::vector<std::string>& members) {
  std::string list;
  for (const std::string& m : members) {
    list += std::string(list.empty() ? "" : ",") + R"({"value":")" + m + "\"}";
  }
  return R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":")" + name +
         R"(","members":[)" + list + "]}";
}

// One request to `agent` with `host` as its Host field, the bearer token
// `token` and, when `body` is not empty, a SCIM body.
Reply SendWithHost(const Agent& agent, const std::string& method, const std::string& target,
                   const std::string& host, const std::string& body = "",
                   const std::string& token = kToken) {
  // The request is put together by hand because the Host field itself is under test and must reach
  // the agent byte for byte, even when it is malformed or 60 KiB long.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                        "\r\nAuthorization: Bearer " + token + "\r\n";
  // Content-Length has to count the bytes of `body` exactly, since that is how the agent knows
  // where the request ends. A request without a body sends neither field.
  if (!body.empty()) {
    request +=
        "Content-Type: application/scim+json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n";
  }
  // The extra CRLF is the blank line that ends the header block. Each header above already ends in
  // its own CRLF, so exactly one is added here.
  return Exchange(agent.Port(), request + "\r\n" + body, agent.Host());
}

// A kibibyte figure of /proc/<pid>/status ("VmHWM", "VmRSS"); -1 when unread.
long StatusKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon in the match keeps a field from matching a longer name that starts the same way.
    // For "VmRSS:     5120 kB" the substr drops "VmRSS:", and stol skips the blanks, reads 5120
    // and stops at " kB".
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sets the process's peak resident size (VmHWM) back to what it holds now.
bool ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  // The stream buffers the "5", so a refusal by the kernel is only known once it is flushed.
  // Without this line the state returned below would be read before the write had happened.
  clear.flush();
  return static_cast<bool>(clear);
}

// With no tokens configured the service must not reveal that it exists: the replies have to match
// those of a path nobody serves, body included, even when the request carries a token that would
// be right elsewhere.
TEST(ScimOff, WithoutTokensEveryPathIsAnUnknownPath) {
  auto agent = StartAgent(BaseConfig());
  ASSERT_NE(agent, nullptr);
  // This is the reference reply. Comparing with it, not with a fixed text, keeps the test valid
  // when the wording of the 404 changes.
  const Reply unknown = Exchange(agent->Port(), MakeRequest("GET", "/no/such/path"), agent->Host());
  for (const char* request : {"GET /scim/v2/Users", "PATCH /scim/v2/Users/x",
                              "GET /scim/v2/ServiceProviderConfig", "POST /scim/v2/Groups"}) {
    SCOPED_TRACE(request);
    const std::string text(request);
    // Splits at the first blank: "GET /scim/v2/Users" gives the method "GET" and the target
    // "/scim/v2/Users".
    const std::size_t space = text.find(' ');
    const Reply r = Exchange(agent->Port(),
                             MakeRequest(text.substr(0, space), text.substr(space + 1), "",
                                         std::string("Authorization: Bearer ") + kToken + "\r\n"),
                             agent->Host());
    EXPECT_EQ(r.Status(), 404);
    EXPECT_EQ(r.body, unknown.body);
  }
}

// Each part uses a source address of its own because refusals are counted by address. Guessing
// from the default address could lock out the other tests that use this agent.
TEST_F(ScimTest, BearerCheckRefusesAndThrottles) {
  struct Case {
    const char* name;
    std::string headers;
  };
  // The last entry sends the SHA-256 hex of the token, the form in which a configuration stores
  // it. Someone who can read the configuration must not be able to log in with what it says.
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
    // SCIM error bodies carry the status as a string, so the comparison is with "401" and not with
    // the number.
    EXPECT_EQ(Body(r)["status"], "401");
  }
  // Header name and scheme are in lower case here; both are case-insensitive in HTTP, while the
  // token itself must match exactly.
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
  // A blocked address gets the same 401 as a wrong token, so a guesser can't tell from the status
  // that the token was right this time.
  EXPECT_EQ(Send("GET", "/scim/v2/ServiceProviderConfig", "", right, "127.0.0.8").Status(), 401);
  EXPECT_EQ(Send("GET", "/scim/v2/ServiceProviderConfig", "", right, "127.0.0.9").Status(), 200);
  // Searches all that the agent has written for the plain token, after requests that carried it
  // both in accepted and in refused form.
  EXPECT_EQ(agent_->AllOutput().find(kToken), std::string::npos) << "the token is in the output";
}

// The steps build on each other, and the audit check at the end depends on all of them: another
// successful request on this account, or one fewer, changes the expected list.
TEST_F(ScimTest, UserLifecycleWritesEveryRowWithAuditRows) {
  const std::string id = "sc-life";
  // Sets one attribute for each column read back below. The two phone numbers differ only in their
  // type, which decides whether a number lands in telephone_number or in mobile.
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
  // The password can be written but must never come back in a reply.
  EXPECT_FALSE(user.contains("password"));
  // The version in the body and the ETag header have to be the same text, since a client may take
  // either one for its If-Match.
  EXPECT_EQ(user["meta"].at("version").as_string(), created.Header("etag"));
  // concat_ws leaves out NULL columns together with their separator. A column that was not written
  // therefore shortens the string, and the comparison fails instead of showing an empty field.
  EXPECT_EQ(Column("select "
                   "concat_ws('|',name,sn,real_name,email,telephone_number,mobile,employee_number,"
                   "organize) from `user` where account_id=?",
                   id),
            std::vector<std::string>{"Life|Doe|L Doe|l@example.com|1|2|E9|Org"});
  // The password is kept as a SHA-512 crypt(3) hash that checks.
  const auto hash = Column("select password_sha512 from `user` where account_id=?", id);
  // An ASSERT, because the next lines read `hash[0]`, which does not exist if no row came back.
  ASSERT_EQ(hash.size(), 1u);
  EXPECT_TRUE(hash[0].starts_with("$6$"));
  EXPECT_TRUE(crypto::PasswordMatches("s3cret-Pass", hash[0]));

  // A userName that is taken is a conflict, reported as 409 with "uniqueness". It must also leave
  // no second "Add" in the audit rows checked at the end.
  const Reply again = Send("POST", "/scim/v2/Users", UserBody(id));
  EXPECT_EQ(again.Status(), 409);
  EXPECT_EQ(Body(again)["scimType"], "uniqueness");

  // A second row (another role) of the account: both rows change together.
  Exec("insert into `user`(account_id,name,group_name) values (?,'Life','sc-role-x')", id);
  const std::string etag = created.Header("etag");
  // Covers two forms of PATCH in one request: an operation whose path picks the work address by a
  // filter, and one without a path whose value is an object of attributes.
  const std::string patch =
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[)"
      R"({"op":"replace","path":"emails[type eq \"work\"].value","value":"new@example.com"},)"
      R"({"op":"replace","value":{"displayName":"Renamed"}}]})";
  // Carries a version that the account does not have, so the PATCH must stop with 412 before it
  // writes. The audit check backs this up: an update done here would add a third "Update".
  const Reply stale =
      Send("PATCH", "/scim/v2/Users/sc-life", patch,
           std::string("Authorization: Bearer ") + kToken + "\r\nIf-Match: W/\"0000\"\r\n");
  EXPECT_EQ(stale.Status(), 412);
  const Reply patched = Send("PATCH", "/scim/v2/Users/sc-life", patch);
  ASSERT_EQ(patched.Status(), 200) << patched.body;
  // concat gives NULL as soon as one argument is NULL, hence the ifnull around group_name for the
  // row without a role. Ordering by id puts the row made by the POST before the one inserted by
  // hand.
  EXPECT_EQ(
      Column("select concat(name,'|',email,'|',ifnull(group_name,'-')) from `user` where "
             "account_id=? order by id",
             id),
      (std::vector<std::string>{"Renamed|new@example.com|-", "Renamed|new@example.com|sc-role-x"}));
  json::object after = Body(patched);
  EXPECT_NE(after["meta"].at("version"), user["meta"].at("version"));
  // The test adds the role only as a `user` row and makes no `group` row for it, yet the reply has
  // to name it: a user's groups follow from the account's own rows.
  ASSERT_TRUE(after["groups"].is_array());
  EXPECT_EQ(after["groups"].as_array().at(0).at("value"), "sc-role-x");

  // PUT replaces the whole resource. The body names no emails, so the address set by the PATCH has
  // to become NULL and not stay as it was.
  const Reply put = Send("PUT", "/scim/v2/Users/sc-life", UserBody(id, R"(,"displayName":"Put")"));
  ASSERT_EQ(put.Status(), 200) << put.body;
  EXPECT_EQ(Column("select ifnull(email,'<NULL>') from `user` where account_id=? limit 1", id),
            std::vector<std::string>{"<NULL>"});
  // The userName in the body must agree with the id in the path; a PUT can't rename an account.
  EXPECT_EQ(Send("PUT", "/scim/v2/Users/sc-life", UserBody("sc-other")).Status(), 400);

  // This read matters for more than its status: it is the source of the one "View" entry expected
  // below.
  EXPECT_EQ(Send("GET", "/scim/v2/Users/sc-life?attributes=userName").Status(), 200);
  EXPECT_EQ(Send("DELETE", "/scim/v2/Users/sc-life").Status(), 204);
  // Both rows of the account have to go, the one with a role as well; a row left behind would keep
  // the account alive.
  EXPECT_TRUE(Column("select id from `user` where account_id=?", id).empty());
  EXPECT_EQ(Send("GET", "/scim/v2/Users/sc-life").Status(), 404);
  EXPECT_EQ(Send("DELETE", "/scim/v2/Users/sc-life").Status(), 404);

  // One entry for each request that succeeded, however many rows it touched: POST, PATCH, PUT,
  // GET, DELETE. The 409, the 412, the 400 and the two 404 replies leave none.
  std::vector<std::string> types;
  for (const AuditRow& row : AuditRows(id)) {
    EXPECT_EQ(row.Sip, "127.0.0.1");
    types.push_back(row.OpType);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"Add", "Update", "Update", "View", "Delete"}));
}

// Comparison is by the ids that come back, so a filter gives the same expected set whichever way
// the service evaluates it.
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
    // Escapes just the characters that occur in the filters above and can't stand in a request
    // target. A new case with `&`, `%`, `+` or `#` needs a branch of its own here.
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
    // A set, since the order is not checked here. It would hide an account listed twice, which is
    // why totalResults is compared with the expected number as well.
    std::set<std::string> got;
    for (const json::value& u : list["Resources"].as_array())
      got.insert(std::string(u.at("id").as_string()));
    EXPECT_EQ(got, c.ids);
    EXPECT_EQ(list["totalResults"].as_int64(), static_cast<std::int64_t>(c.ids.size()));
  }
  // startIndex counts from 1. Of ann, bob and cy, `startIndex=2&count=1` gives just bob, while
  // totalResults still tells the 3 matches of the whole filter.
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
  // A filter that breaks off and one that names an unknown attribute are both "invalidFilter"; a
  // bad paging number is not the filter's fault and gives "invalidValue".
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
  // Has no Content-Type, so apart from the text/plain case the agent can only object to the body
  // itself. The text/plain case sends a body that would otherwise be accepted, which leaves its
  // media type as the only reason for the refusal.
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::vector<Case> cases = {
      {"not JSON", "{", auth, 400, "invalidSyntax"},
      {"text/plain", UserBody("sc-bad-1"), auth + "Content-Type: text/plain\r\n", 415, ""},
      {"no schemas", R"({"userName":"sc-bad-2"})", auth, 400, "invalidSyntax"},
      {"no userName", std::string(R"({"schemas":[")") + kUserUrn + R"("]})", auth, 400,
       "invalidValue"},
      {"wrong type", UserBody("sc-bad-3", R"(,"displayName":5)"), auth, 400, "invalidValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send("POST", "/scim/v2/Users", c.body, c.headers);
    EXPECT_EQ(r.Status(), c.status) << r.body;
    json::object body = Body(r);
    EXPECT_EQ(body["schemas"].at(0), "urn:ietf:params:scim:api:messages:2.0:Error");
    // An empty `scim_type` means that the field must be absent, not that it is an empty string.
    // The 415 is such a case.
    if (c.scim_type.empty()) {
      EXPECT_FALSE(body.contains("scimType"));
    } else {
      EXPECT_EQ(body["scimType"], c.scim_type.c_str());
    }
  }
  // All the ids above start with "sc-bad-", so one query shows that none of the refused bodies
  // left a row behind.
  EXPECT_TRUE(Column("select id from `user` where account_id like ?", "sc-bad-%").empty());
}

// A group is a role here, and a member is an account with a `user` row carrying that role. The
// test therefore makes its accounts first and then follows the membership through create, PATCH,
// PUT and delete.
TEST_F(ScimTest, GroupsAreRolesChangedByUnits) {
  for (const char* id : {"sc-g-a", "sc-g-b", "sc-g-c"}) {
    ASSERT_EQ(Send("POST", "/scim/v2/Users", UserBody(id)).Status(), 201);
  }
  // Asks the database anew at each call, so the checks see what was stored and not what a reply
  // claims.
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
  // The second POST leaves out the members; the name alone is enough for the conflict.
  EXPECT_EQ(
      Send("POST", "/scim/v2/Groups",
           R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":"sc-grp"})")
          .Status(),
      409);

  // Leaves the Operations array open, so each use must close its operation and then add `]}`.
  const std::string patch_head =
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[)";
  // A group PATCH answers 204 without a body, unlike the PATCH of a user above, which answers 200
  // with the resource. A client that wants the new version has to read the group again.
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
    // The second round sends the group's current version, so the version check passes and the
    // missing member is the only thing left to refuse. The ETag is read once, before the loop, and
    // stays valid because neither round changes the group.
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
  // The name is the group's id, and PATCH may not change it.
  EXPECT_EQ(Send("PATCH", "/scim/v2/Groups/sc-grp",
                 patch_head + R"({"op":"replace","path":"displayName","value":"other"}]})")
                .Status(),
            400);

  const Reply got = Send("GET", "/scim/v2/Groups/sc-grp");
  ASSERT_EQ(got.Status(), 200);
  const std::string etag = got.Header("etag");
  // Goes from members b and c to a and c, so one PUT has to remove b, leave c and add a.
  const std::string put =
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],)"
      R"("displayName":"sc-grp","members":[{"value":"sc-g-a"},{"value":"sc-g-c"}]})";
  // The same body is sent first with an outdated version. It must be refused, or the version
  // compared after the next PUT would not be the one that PUT replaced.
  EXPECT_EQ(Send("PUT", "/scim/v2/Groups/sc-grp", put,
                 std::string("Authorization: Bearer ") + kToken + "\r\nIf-Match: W/\"stale\"\r\n")
                .Status(),
            412);
  const Reply replaced =
      Send("PUT", "/scim/v2/Groups/sc-grp", put,
           std::string("Authorization: Bearer ") + kToken + "\r\nIf-Match: " + etag + "\r\n");
  ASSERT_EQ(replaced.Status(), 200) << replaced.body;
  EXPECT_EQ(members(), (std::vector<std::string>{"sc-g-a", "sc-g-c"}));
  // The members are part of what the version stands for, so a changed member list must give a new
  // one.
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
  // The target is the filter `members[value eq "sc-g-c"]` in escaped form. The account is in one
  // group only, hence one result.
  const Reply by_member =
      Send("GET", "/scim/v2/Groups?filter=members%5Bvalue%20eq%20%22sc-g-c%22%5D");
  EXPECT_EQ(Body(by_member)["totalResults"].as_int64(), 1);

  EXPECT_EQ(Send("DELETE", "/scim/v2/Groups/sc-grp").Status(), 204);
  // Deleting the role must also take it from the accounts that held it; otherwise `user` rows
  // would go on naming a group that is gone.
  EXPECT_TRUE(members().empty());
  EXPECT_TRUE(Column("select name from `group` where name=?", "sc-grp").empty());
  EXPECT_EQ(Send("DELETE", "/scim/v2/Groups/sc-grp").Status(), 404);
}

TEST_F(ScimTest, BulkRunsInOrderWithReferencesAndStopsAfterErrors) {
  // Five operations with failOnErrors at 2. The first two create a user and a group that refers to
  // it, the third repeats the userName (first error), the fourth names an unknown bulkId (second
  // error), and the fifth would delete the group.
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
  // The request as a whole answers 200 even though operations in it fail; each one carries its own
  // status, as a string.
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
  // Shows two things at once: "bulkId:u" was replaced by the id of the new user, and the group
  // still has its member, so the deletion after the second error did not run.
  EXPECT_EQ(Column("select account_id from `user` where group_name=?", "sc-bulk-g"),
            std::vector<std::string>{"sc-bulk-u"});

  const std::string too_many_head =
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:BulkRequest"],"Operations":[)";
  std::string too_many = too_many_head;
  // Running up to and including 100 makes 101 operations. The request is refused with 413 as a
  // whole, not cut down to the number allowed.
  for (int i = 0; i <= 100; ++i)
    too_many += std::string(i ? "," : "") + R"({"method":"DELETE","path":"/Users/x"})";
  EXPECT_EQ(Send("POST", "/scim/v2/Bulk", too_many + "]}").Status(), 413);
}

// A /Bulk request body with these operations (the elements of "Operations").
std::string BulkOf(const std::string& operations) {
  return R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:BulkRequest"],"Operations":[)" +
         operations + "]}";
}

// One element of "Operations" that creates a user. It brings no comma, so callers put one between
// elements.
std::string PostUser(const std::string& bulk_id, const std::string& name) {
  return R"({"method":"POST","path":"/Users","bulkId":")" + bulk_id +
         R"(","data":{"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":")" +
         name + R"("}})";
}

// `members` is raw JSON, such as `{"value":"bulkId:u"}`, not a list of names as in GroupBody; this
// way a case can write references exactly as it needs them.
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

// A reference has to lead to a resource made in the same request and of the type its place calls
// for. Each case checks the statuses and then the database, since a wrongly resolved reference
// could delete or change something else.
TEST_F(ScimTest, BulkReferencesNameOneResourceOfTheirType) {
  // `before` goes out as a request of its own, so the bulkIds in it are unknown to the request
  // under test. `statuses` stays empty when the whole request is refused.
  struct Case {
    const char* name;
    std::string before;  // operations run first, each must succeed
    std::string operations;
    int status;                         // of the whole request
    std::vector<std::string> statuses;  // of each operation, when 200
    std::string state;                  // of the database afterwards
  };
  // The cases give a user and a group the same name to catch mix-ups. Example: a user "sc-bk-g"
  // exists, then bulkId "g" creates a group "sc-bk-g" and `/Users/bulkId:g` is deleted. Putting in
  // the name without looking at the type would delete the user; expected are 409 and the user
  // still there. The requests set no failOnErrors, so later operations run after an error, as the
  // case with three 409 in a row needs.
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
      {"a path whose reference names no bulkId is no operation",
       "",
       R"({"method":"DELETE","path":"/Users/bulkId:"},)" +
           PatchGroup("/Groups/bulkId:",
                      R"({"op":"add","path":"members","value":[{"value":"sc-bk-a"}]})"),
       200,
       {"400", "400"},
       "accounts:; groups:"},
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
    // The cases reuse the same names, so each needs an empty start. It also clears what an earlier
    // run that broke off has left.
    ClearBulkRows();
    if (!c.before.empty()) {
      const Reply before = Send("POST", "/scim/v2/Bulk", BulkOf(c.before));
      ASSERT_EQ(before.Status(), 200) << before.body;
      const json::value done = json::parse(before.body);
      for (const json::value& op : done.at("Operations").as_array()) {
        // The setup only creates things, so anything but 201 means the case would start from the
        // wrong state; the ASSERT ends the test there.
        ASSERT_EQ(op.at("status"), "201") << before.body;
      }
    }
    const Reply r = Send("POST", "/scim/v2/Bulk", BulkOf(c.operations));
    EXPECT_EQ(r.Status(), c.status) << r.body;
    boost::system::error_code ec;
    const json::value reply = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    // Guards the `.at()` calls below: a reply with an unexpected status may lack the keys, and the
    // exception would end the test. This way the mismatch is reported, the state is still checked
    // and the remaining cases run.
    const bool as_expected = !ec && r.Status() == c.status;
    if (as_expected && c.status == 200) {
      std::vector<std::string> statuses;
      for (const json::value& op : reply.at("Operations").as_array()) {
        statuses.push_back(std::string(op.at("status").as_string()));
        // In this table a 409 comes from a reference that does not resolve, which is
        // "invalidValue". A "uniqueness" here would mean that the operation failed for another
        // reason than the one tested.
        if (op.at("status") == "409") {
          EXPECT_EQ(op.at("response").at("scimType"), "invalidValue") << r.body;
        }
      }
      EXPECT_EQ(statuses, c.statuses) << r.body;
    } else if (as_expected) {
      EXPECT_EQ(reply.at("scimType"), "invalidValue") << r.body;
    }
    // Compared for each case, whatever the status was, because a refused request that still wrote
    // something is the worse failure.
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
  // Both counts are exact, so adding a schema or a resource type to the service means changing
  // them here.
  json::object schemas = Body(Send("GET", "/scim/v2/Schemas"));
  ASSERT_EQ(schemas["totalResults"].as_int64(), 3);
  json::object types = Body(Send("GET", "/scim/v2/ResourceTypes"));
  EXPECT_EQ(types["totalResults"].as_int64(), 2);
  // The schema's URN is the last part of the path, with its colons not escaped.
  EXPECT_EQ(Send("GET", "/scim/v2/Schemas/urn:ietf:params:scim:schemas:core:2.0:Group").Status(),
            200);
}

// Without scim.baseUrl every location and $ref is made from the request's
// Host: only a host (name, IPv4 or bracketed IPv6) with an optional port, of
// at most 255 bytes, is taken; anything else is refused before the handler
// runs, so a huge or forged Host is never copied into a reply.
TEST_F(ScimTest, HostMustBeAHostWithAnOptionalPort) {
  // The group needs a member so that its reply holds both kinds of URL checked below: its own
  // location and the member's `$ref`.
  ASSERT_EQ(Send("POST", "/scim/v2/Users", UserBody("sc-h-user")).Status(), 201);
  ASSERT_EQ(Send("POST", "/scim/v2/Groups", GroupBody("sc-h-grp", {"sc-h-user"})).Status(), 201);
  struct Case {
    std::string name, host;
    int status;
  };
  // The limits are tried from both sides. 251 letters and ":443" make 255 bytes, which pass, while
  // 256 letters are refused; port 65536 is one above the highest port there is.
  const std::vector<Case> cases = {
      {"name", "idm.example", 200},
      {"name with port", "idm.example:8443", 200},
      {"IPv4 with port", "10.1.2.3:80", 200},
      {"bracketed IPv6", "[::1]", 200},
      {"bracketed IPv6 with port", "[2001:db8::7]:8080", 200},
      {"255 bytes with the port", std::string(251, 'h') + ":443", 200},
      {"256 bytes", std::string(256, 'h'), 400},
      {"60 KiB", std::string(60 * 1024, 'h'), 400},
      {"user information", "user@idm.example", 400},
      {"a path", "idm.example/other", 400},
      {"a query", "idm.example?x=1", 400},
      {"a blank", "idm example", 400},
      {"a quote", "idm\"example", 400},
      {"port past 65535", "idm.example:65536", 400},
      {"empty port", "idm.example:", 400},
      {"port with a letter", "idm.example:8o", 400},
      {"two ports", "idm.example:80:81", 400},
      {"IPv6 without brackets", "2001:db8::7", 400},
      {"no IPv6 inside brackets", "[idm.example]", 400},
      {"bracket not closed", "[::1", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = SendWithHost(*agent_, "GET", "/scim/v2/Groups/sc-h-grp", c.host);
    // Only the first 200 characters go into the message, since a reply that did echo the 60 KiB
    // Host would flood the test log.
    ASSERT_EQ(r.Status(), c.status) << r.body.substr(0, 200);
    EXPECT_EQ(r.Header("content-type"), "application/scim+json");
    json::object body = Body(r);
    if (c.status != 200) {
      EXPECT_EQ(body["status"], "400");
      EXPECT_EQ(body["scimType"], "invalidValue");
      // This bites for the 60 KiB Host: an error text quoting it could not stay under 1024 bytes.
      EXPECT_LT(r.body.size(), 1024u) << "the Host is not echoed";
      continue;
    }
    const std::string base = "http://" + c.host + "/scim/v2/";
    EXPECT_EQ(body["meta"].at("location"), (base + "Groups/sc-h-grp").c_str());
    ASSERT_TRUE(body["members"].is_array());
    EXPECT_EQ(body["members"].as_array().at(0).at("$ref"), (base + "Users/sc-h-user").c_str());
  }

  // Every SCIM route refuses such a Host, a write before it changes anything;
  // a request without the right token still gets its 401 (and is counted).
  const std::string bad(300, 'h');
  // The defaults fit a request with the right token and a refused Host, so only the last entry has
  // to name its own token and status.
  struct Route {
    std::string method, target, body;
    std::string token = kToken;
    int status = 400;
  };
  // The last route has both faults, a bad Host and a wrong token. Its 401 shows that the token is
  // checked first.
  const std::vector<Route> routes = {
      {"GET", "/scim/v2/Users/sc-h-user", ""},
      {"GET", "/scim/v2/Users?count=5", ""},
      {"GET", "/scim/v2/Groups", ""},
      {"GET", "/scim/v2/ServiceProviderConfig", ""},
      {"GET", "/scim/v2/ResourceTypes/User", ""},
      {"POST", "/scim/v2/Users", UserBody("sc-h-new")},
      {"POST", "/scim/v2/Groups", GroupBody("sc-h-new-grp", {"sc-h-user"})},
      {"POST", "/scim/v2/Bulk",
       R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:BulkRequest"],"Operations":[)"
       R"({"method":"POST","path":"/Users","bulkId":"b","data":)" +
           UserBody("sc-h-bulk") + "}]}"},
      {"DELETE", "/scim/v2/Users/sc-h-user", ""},
      {"GET", "/scim/v2/Users/sc-h-user", "", "wrong-token", 401},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.method + " " + route.target);
    const Reply r = SendWithHost(*agent_, route.method, route.target, bad, route.body, route.token);
    EXPECT_EQ(r.Status(), route.status) << r.body.substr(0, 200);
    EXPECT_EQ(Body(r)["status"], std::to_string(route.status).c_str());
  }
  for (const char* id : {"sc-h-new", "sc-h-bulk"}) {
    EXPECT_TRUE(Column("select id from `user` where account_id=?", id).empty()) << id;
  }
  EXPECT_TRUE(Column("select id from `group` where name=?", "sc-h-new-grp").empty());
  // The DELETE among the routes above named this account, so its row still being there shows that
  // the refusal came before the handler.
  EXPECT_EQ(Column("select count(*) from `user` where account_id=?", "sc-h-user"),
            std::vector<std::string>{"1"});
}

// scim.baseUrl is the base of every location and $ref, whatever Host the
// request names; its trailing "/" is not doubled.
TEST(ScimBaseUrl, LocationsFollowTheSettingWhateverTheHost) {
  // Starts an agent of its own, since the setting under test belongs to the configuration and is
  // read from there.
  AgentConfig config = BaseConfig();
  config.log_level = "info";
  config.extra_yaml = "scim:\n  bearerTokens:\n    - \"" + crypto::Sha256Hex(kToken) +
                      "\"\n  baseUrl: \"https://idm.example:8443/id/scim/v2/\"\n";
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  // Written with its trailing "/", so the expected URLs are made by simply adding "Users/..." to
  // it.
  const std::string base = "https://idm.example:8443/id/scim/v2/";
  const std::string long_host(60 * 1024, 'h');
  // A 60 KiB Host is accepted here, unlike in the test above: with a base URL set, nothing is made
  // from the Host, so there is no reason to refuse it.
  const Reply user = SendWithHost(*agent, "POST", "/scim/v2/Users", long_host, UserBody("sc-b-u"));
  ASSERT_EQ(user.Status(), 201) << user.body.substr(0, 200);
  EXPECT_EQ(user.Header("location").substr(0, 200), base + "Users/sc-b-u");
  const Reply group =
      SendWithHost(*agent, "POST", "/scim/v2/Groups", "agent", GroupBody("sc-b-g", {"sc-b-u"}));
  ASSERT_EQ(group.Status(), 201) << group.body.substr(0, 200);

  struct Case {
    std::string name, target, host;
    std::vector<std::string> where;  // the path of the URL in the reply
    std::string want;
  };
  // The hosts include "user@elsewhere", which is refused when locations depend on the Host. The
  // listed group covers URLs nested inside a list reply.
  const std::vector<Case> cases = {
      {"user", "/scim/v2/Users/sc-b-u", long_host, {"meta", "location"}, "Users/sc-b-u"},
      {"user's group",
       "/scim/v2/Users/sc-b-u",
       "[::1]:1",
       {"groups", "0", "$ref"},
       "Groups/sc-b-g"},
      {"group", "/scim/v2/Groups/sc-b-g", long_host, {"meta", "location"}, "Groups/sc-b-g"},
      {"member",
       "/scim/v2/Groups/sc-b-g",
       "user@elsewhere",
       {"members", "0", "$ref"},
       "Users/sc-b-u"},
      {"listed group's member",
       "/scim/v2/Groups?filter=displayName%20eq%20%22sc-b-g%22",
       long_host,
       {"Resources", "0", "members", "0", "$ref"},
       "Users/sc-b-u"},
      {"resource type",
       "/scim/v2/ResourceTypes/User",
       long_host,
       {"meta", "location"},
       "ResourceTypes/User"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = SendWithHost(*agent, "GET", c.target, c.host);
    ASSERT_EQ(r.Status(), 200) << r.body.substr(0, 200);
    json::value at = Parse(r.body);
    // Follows the steps of `where` down into the reply: a key for an object, or "0" for the first
    // element of an array; other indexes are not supported. For {"members", "0", "$ref"} it ends
    // at the first member's `$ref`.
    for (const std::string& step : c.where) {
      // Starts as null, so a step that does not exist leaves null, and the comparison fails with
      // "null" as the value found. It also keeps the child from being copied out of the value that
      // is being overwritten.
      json::value next;
      if (at.is_object() && at.as_object().contains(step)) {
        next = at.as_object().at(step);
      } else if (at.is_array() && !at.as_array().empty() && step == "0") {
        next = at.as_array().at(0);
      }
      at = next;
    }
    const std::string got = at.is_string() ? std::string(at.as_string()) : json::serialize(at);
    EXPECT_EQ(got.substr(0, 200), base + c.want);
  }
  // Deletions are used because their results must carry a location too, although the resource is
  // gone by then. They also remove the rows this test made.
  const Reply bulk = SendWithHost(
      *agent, "POST", "/scim/v2/Bulk", long_host,
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:BulkRequest"],"Operations":[)"
      R"({"method":"DELETE","path":"/Users/sc-b-u"},{"method":"DELETE","path":"/Groups/sc-b-g"}]})");
  ASSERT_EQ(bulk.Status(), 200) << bulk.body.substr(0, 200);
  json::value ops = Parse(bulk.body).as_object()["Operations"];
  ASSERT_TRUE(ops.is_array());
  // The size is asserted first because the lines below index both results.
  ASSERT_EQ(ops.as_array().size(), 2u);
  EXPECT_EQ(ops.as_array()[0].at("location"), (base + "Users/sc-b-u").c_str());
  EXPECT_EQ(ops.as_array()[1].at("location"), (base + "Groups/sc-b-g").c_str());
}

// What one large reply costs: the process's peak resident size grows by at
// most twice the reply's size and 16 MiB, with the largest Host taken and
// with a huge one (refused), for a group of 5,000 members, a list of groups
// holding it and a page of the 1,000 users a filter selects.
TEST(ScimMemory, PeakOfOneReplyIsBoundedByItsSize) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer's allocator keeps freed blocks and shadow memory of its own:
  // the agent's resident set then says nothing about what a reply holds.
  GTEST_SKIP() << "resident memory is not the agent's under a sanitizer";
#endif
  auto pool = TestPool();
  ASSERT_NE(pool, nullptr);
  // The ASSERT leaves only this lambda. A failed statement marks the test as failed, but the lines
  // after the call still run.
  const auto exec = [&](const std::string& sql) {
    auto done = pool->Exec(sql);
    ASSERT_TRUE(done.Ok()) << done.Err().Text();
  };
  constexpr int kMembers = 5000;
  // Rows of a run that broke off would change the number of members, or make the inserts below
  // fail, so they go first.
  exec("delete from `user` where account_id like 'sc-m-%'");
  exec("delete from `group` where name='sc-m-grp'");
  exec("insert into `group`(name) values ('sc-m-grp')");
  // All members are inserted by one statement, straight into the table; 5,000 requests to the
  // agent would be slow and are not what is measured.
  std::string insert = "insert into `user`(account_id,name,group_name) values ";
  for (int i = 0; i < kMembers; ++i) {
    char id[16];
    // The zero padding is what makes the user page come out right: the prefix "sc-m-01" fits
    // sc-m-01000 to sc-m-01999, exactly the 1,000 users that the page asks for. A name takes 10
    // characters and the closing zero, so it fits into the 16 bytes.
    std::snprintf(id, sizeof id, "sc-m-%05d", i);
    insert += std::string(i ? "," : "") + "('" + id + "','member','sc-m-grp')";
  }
  exec(insert);

  struct Case {
    std::string name, target, host;
    int status;
  };
  const std::string largest = std::string(251, 'h') + ":443";
  const std::string huge(60 * 1024, 'h');
  const std::string group = "/scim/v2/Groups/sc-m-grp";
  const std::string groups = "/scim/v2/Groups?filter=displayName%20sw%20%22sc-m-%22";
  const std::string users = "/scim/v2/Users?filter=userName%20sw%20%22sc-m-01%22&count=1000";
  // A Host copied into the `$ref` of each member would cost 5,000 times 60 KiB, almost 300 MiB,
  // far above the allowance. The largest Host accepted adds about 1.2 MiB in the same way, and
  // that is part of the reply's size.
  const std::vector<Case> cases = {
      {"group, huge Host", group, huge, 400},       {"group", group, largest, 200},
      {"group list, huge Host", groups, huge, 400}, {"group list", groups, largest, 200},
      {"user page, huge Host", users, huge, 400},   {"user page", users, largest, 200},
  };
  AgentConfig config = BaseConfig();
  config.log_level = "info";
  config.extra_yaml = "scim:\n  bearerTokens:\n    - \"" + crypto::Sha256Hex(kToken) + "\"\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent for each case, its pool and buffers made by a first small
    // request, so that memory freed by another case hides nothing.
    auto agent = StartAgent(config);
    ASSERT_NE(agent, nullptr);
    // A group that does not exist is asked for, so the connection to the database is used while
    // the reply stays small.
    ASSERT_EQ(SendWithHost(*agent, "GET", "/scim/v2/Groups/sc-m-none", "agent").Status(), 404);
    // The order matters here: reset the peak after the first request, read the present size, send
    // the request, then read the peak. Without the reset, the peak could still be one from the
    // agent's start.
    ASSERT_TRUE(ResetPeak(agent->Pid()));
    const long before = StatusKib(agent->Pid(), "VmRSS");
    const Reply r = SendWithHost(*agent, "GET", c.target, c.host);
    const long peak = StatusKib(agent->Pid(), "VmHWM");
    // StatusKib gives -1 for a figure it could not read; without these checks the subtraction
    // would go on with a meaningless number.
    ASSERT_GT(before, 0);
    ASSERT_GT(peak, 0);
    EXPECT_EQ(r.Status(), c.status) << r.body.substr(0, 200);
    // Rounded down to whole KiB, so a short error reply counts as 0 and leaves only the fixed 16
    // MiB of the bound.
    const long reply_kib = static_cast<long>(r.body.size() / 1024);
    if (c.status == 200) {
      // Keeps the bound from being met for nothing: an empty list would also need little memory
      // and would pass the check below.
      EXPECT_GT(reply_kib, 100) << "the reply holds the large resource";
    }
    const long growth = peak - before;
    ::testing::Test::RecordProperty(c.name, std::to_string(growth) + " KiB peak growth for " +
                                                std::to_string(reply_kib) + " KiB");
    // All figures are in KiB, so 16 * 1024 is 16 MiB. A reply of 600 KiB, for example, allows a
    // growth of 1,200 + 16,384 = 17,584 KiB.
    EXPECT_LE(growth, 2 * reply_kib + 16 * 1024)
        << "peak grew by " << growth << " KiB for a reply of " << reply_kib << " KiB";
  }
  exec("delete from `user` where account_id like 'sc-m-%'");
  exec("delete from `group` where name='sc-m-grp'");
}

}  // namespace
}  // namespace zandrel::test
