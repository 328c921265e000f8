// Hostile and malformed requests against the running agent: every one gets
// its route's reply or a clear error, the agent keeps running, and the
// stored accounts and roles stay as they were (compared by table checksum).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

// Both account and role routes sit behind the token check, so a case that means to test the body
// or the method must carry TokenHeader(), or it gets 401 first. A test reaches one account or role
// by appending "/" and its identifier.
constexpr const char* kUsers = "/api/rest/aaaa/v1/security/users";
constexpr const char* kRoles = "/api/rest/aaaa/v1/security/roles";

// One hostile request and the statuses it may get.
struct Case {
  // Shown through SCOPED_TRACE when a check fails, which is the only way to tell cases apart, as
  // they all run through one loop.
  std::string name;
  // The complete request as it goes on the wire, header and body, so a case can break the HTTP
  // syntax itself.
  std::string request;
  // More than one status is listed where several answers are acceptable. A status outside the set
  // fails the case.
  std::set<int> statuses;
  std::string body_has;  // a part the reply's body must contain; empty: any
};

std::string Repeat(std::string_view part, std::size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// Every byte of a literal, NULs included.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's closing NUL, hence N - 1: "a\0b" has N = 4 and gives 3 bytes. Building
  // the string from the pointer alone would stop at the first NUL and lose the byte under test.
  return std::string(text, N - 1);
}

// A request whose header announces `length` body bytes, none sent.
std::string Announce(std::string_view method, std::string_view target, std::uint64_t length,
                     std::string_view extra = {}) {
  // The final "\r\n" is the blank line that ends the header, so `extra` must be empty or whole
  // fields each ending in "\r\n". With length 0 the request is complete; with a larger one the
  // server has only the header to decide on.
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         std::string(extra) + "\r\n";
}

class BadInputTest : public LoggedInAgentTest {
 protected:
  // One agent serves all tests of the suite, so a request that brings it down would also spoil the
  // tests after it; that is why Run checks Running() after each case.
  static void SetUpTestSuite() { StartLoggedIn(BaseConfig()); }
  static void TearDownTestSuite() { StopLoggedIn(); }

  // The checksums of the account and role tables.
  std::string Checksum() {
    // The server answers with one row per table, in the order named: the table's name in column 0
    // and its checksum in column 1. `group` needs the backquotes because it is a reserved word in
    // SQL.
    auto rows = pool_->Query("checksum table user, `group`");
    EXPECT_TRUE(rows) << rows.Err().Text();
    std::string out;
    if (rows) {
      // A NULL checksum becomes visible text, so it still differs from a number when two results
      // are compared.
      for (const auto& row : rows->rows) out += row.At(1).value_or("<NULL>") + " ";
    }
    return out;
  }

  // Sends the cases in order and compares the tables once, around the whole batch. A changed
  // checksum therefore does not say which case caused it; run fewer cases to find out.
  void Run(const std::vector<Case>& cases) {
    const std::string before = Checksum();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Reply r = Exchange(agent_->Port(), c.request, agent_->Host());
      EXPECT_TRUE(c.statuses.contains(r.Status()))
          << "status " << r.Status() << " body " << r.body.substr(0, 300);
      if (!c.body_has.empty()) {
        EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body.substr(0, 300);
      }
      // Once the agent is gone the remaining cases would tell nothing. ASSERT returns from Run
      // only, so the calling test still goes on with its next statement.
      ASSERT_TRUE(agent_->Running());
    }
    EXPECT_EQ(Checksum(), before) << "stored rows changed";
    // Still serving as before.
    Reply r = Call("GET", std::string(kUsers) + "/u1001", "");
    // Relies on the sample account u1001 being present, and adds a read of it after the cases,
    // which a test that counts audit rows has to leave out.
    EXPECT_NE(r.body.find(R"("accid":"u1001")"), std::string::npos) << r.body;
  }
};

TEST_F(BadInputTest, MalformedAndWrongKindJsonOnEveryRouteWithABody) {
  // The account and role routes get a valid token so that the malformed body is what they answer
  // to, not a lacking token.
  const std::string token = TokenHeader();
  struct Route {
    std::string method, target, extra;
    std::set<int> statuses;
  };
  // The login and ticket routes answer 200 with their failure forms; the
  // account and role routes 200 with an empty reply; /test 200.
  const std::vector<Route> routes = {
      {"POST", kLoginPath, "", {200, 401}}, {"POST", kTicketPath, "", {200}},
      {"POST", "/test", "", {200}},         {"POST", kUsers, token, {200}},
      {"PUT", kUsers, token, {200}},        {"DELETE", kUsers, token, {200}},
      {"POST", kRoles, token, {200}},       {"PUT", kRoles, token, {200}},
      {"DELETE", kRoles, token, {200}},
  };
  // Each body goes to each route: 9 routes times 14 bodies make 126 cases. Some bodies are not
  // JSON, some are valid JSON of the wrong shape, and some hold bytes that need care when stored
  // or logged.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"not json", "this is not json"},
      {"truncated", R"({"accounts":[{"accid":"x")"},
      {"array", "[1,2,3]"},
      {"number", "42"},
      {"null", "null"},
      {"string", R"("accounts")"},
      {"wrong kind of field", R"({"accounts":"u1001","roles":7,"userName":[1],"ticket":{}})"},
      {"wrong kind of element", R"({"accounts":[1,"u1001",null],"roles":[true]})"},
      {"deep nesting", Repeat("[", 4000) + Repeat("]", 4000)},
      {"invalid utf-8", "{\"accounts\":[{\"accid\":\"\xff\xfe\xc0\xaf\"}]}"},
      {"nul byte", Bytes("{\"accounts\":[{\"accid\":\"a\0b\"}]}")},
      {"raw control characters", "{\"accounts\":[{\"accid\":\"a\x01\x1b[2J\"}]}"},
      {"trailing garbage", R"({"accounts":[]} trailing)"},
      {"empty", ""},
  };
  std::vector<Case> cases;
  for (const Route& route : routes) {
    for (const auto& [name, body] : bodies) {
      std::string request = MakeRequest(route.method, route.target, body, route.extra);
      // For an empty DELETE, Announce with length 0 states "Content-Length: 0" outright, so the
      // request is plainly complete without a body.
      if (body.empty() && route.method == "DELETE") {
        request = Announce(route.method, route.target, 0, route.extra);
      }
      cases.push_back(
          {route.method + " " + route.target + ": " + name, request, route.statuses, ""});
    }
  }
  Run(cases);
}

TEST_F(BadInputTest, OversizedBodiesAndHeaders) {
  const std::string token = TokenHeader();
  // 70 * 1024 is 71680 bytes, above the 65536 of the 64 KiB header limit with this one field
  // alone.
  const std::string big_header = "X-Big: " + Repeat("a", 70 * 1024) + "\r\n";
  // The announced sizes are one byte over the limit, such as 8193 for 8 KiB, and no body follows,
  // so 413 has to come from the header alone. The chunked case announces no total: its chunk size
  // is hexadecimal, 0x2400 = 9216 bytes, so the limit must be applied while reading. The account
  // and role bodies carry a token, or 401 could hide the size check.
  std::vector<Case> cases = {
      {"login body over 8 KiB", Announce("POST", kLoginPath, 8 * 1024 + 1), {413}, "error"},
      {"ticket body over 8 KiB", Announce("POST", kTicketPath, 8 * 1024 + 1), {413}, "error"},
      {"/test body over 8 KiB", Announce("POST", "/test", 8 * 1024 + 1), {413}, "error"},
      {"check body over 8 KiB",
       Announce("GET", "/v1/security/authentication/check", 8 * 1024 + 1),
       {413},
       "error"},
      {"account body over 32 MiB",
       Announce("POST", kUsers, 32ull * 1024 * 1024 + 1, token),
       {413},
       "error"},
      {"role body over 32 MiB",
       Announce("PUT", kRoles, 32ull * 1024 * 1024 + 1, token),
       {413},
       "error"},
      {"login body over 8 KiB, chunked",
       std::string("POST ") + kLoginPath +
           " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2400\r\n" +
           Repeat("x", 0x2400) + "\r\n0\r\n\r\n",
       {413},
       "error"},
      {"header over 64 KiB",
       MakeRequest("GET", std::string(kUsers) + "/u1001", "", big_header),
       {431},
       "error"},
      {"target over 64 KiB",
       MakeRequest("GET", std::string(kUsers) + "/" + Repeat("a", 70000)),
       {431},
       "error"},
      {"token over 64 KiB",
       MakeRequest("GET", kUsers, "", "AccessToken: " + Repeat("t", 70 * 1024) + "\r\n"),
       {431},
       "error"},
      {"negative length",
       std::string("POST ") + kLoginPath + " HTTP/1.1\r\nHost: t\r\nContent-Length: -5\r\n\r\n",
       {400},
       "error"},
      {"two lengths",
       std::string("POST ") + kLoginPath +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: "
           "3\r\n\r\n{}x",
       {400},
       "error"},
  };
  Run(cases);
}

TEST_F(BadInputTest, IdentifiersPathsAndSqlMetacharacters) {
  const std::string token = TokenHeader();
  const std::string long_id = Repeat("L", 10000);
  // None of these names an existing account or role: reads find nothing,
  // updates and deletions report "not found", and nothing is stored.
  const std::vector<std::string> hostile = {
      "' or '1'='1",       "u1001' -- ", "u1001\"; drop table user; --", "%", "_", "\\",
      "u1001\\' or 1=1 #", long_id,
  };
  std::vector<Case> cases;
  for (const std::string& id : hostile) {
    // Keeps the 10000-character identifier out of the case names and so out of failure output.
    const std::string label = id.size() > 40 ? "long identifier" : id;
    std::string json_id;
    for (char c : id) {
      if (c == '"' || c == '\\') json_id += '\\';
      json_id += c;
    }
    // "Not found" is the proof that the name was compared as plain text. Were ' or '1'='1 taken as
    // SQL, or % as a pattern, rows would match and the code would differ.
    cases.push_back(
        {"update " + label,
         MakeRequest("PUT", kUsers, R"({"accounts":[{"accid":")" + json_id + R"(","name":"x"}]})",
                     token),
         {200},
         R"("code_number":"1307")"});
    cases.push_back(
        {"delete account " + label,
         MakeRequest("DELETE", kUsers, R"({"accounts":[{"accid":")" + json_id + "\"}]}", token),
         {200},
         R"("code_number":"1307")"});
    cases.push_back(
        {"delete role " + label,
         MakeRequest("DELETE", kRoles, R"({"roles":[{"role_id":")" + json_id + "\"}]}", token),
         {200},
         R"("code_number":"1312")"});
  }
  // Identifiers in the path, percent-encoded.
  for (const char* enc :
       {"%27%20or%20%271%27%3D%271", "u1001%27%20--%20", "%25", "u1001%00", "%0d%0aX:%20y"}) {
    // These decode to quotes, a percent sign, a NUL and a CR LF pair. Refusing the path and
    // looking it up are both acceptable, so the status set is wide, and the checksum and Running()
    // checks in Run matter more here.
    cases.push_back({std::string("read account ") + enc,
                     MakeRequest("GET", std::string(kUsers) + "/" + enc, "", token),
                     {200, 400, 404},
                     ""});
    cases.push_back({std::string("read role ") + enc,
                     MakeRequest("GET", std::string(kRoles) + "/" + enc, "", token),
                     {200, 400, 404},
                     ""});
  }
  // Path tricks: never another route's handler without its token check.
  for (const std::string& path : {
           // The encoded parts are %2F for a slash, %75 for "u" and %2e for a dot. Several of
           // these paths lead to the account list once decoded or normalised; 200 is missing from
           // the allowed set because no token is sent.
           std::string(kUsers) + "/..%2Fusers",
           std::string(kUsers) + "/u1001%2F..",
           std::string(kUsers) + "/../users",
           std::string("/api/rest/aaaa/v1/security/authentication/../users"),
           std::string("//api/rest/aaaa/v1/security/users"),
           std::string("/api/rest/aaaa/v1/security//users"),
           std::string("/api/rest/aaaa/v1/security/users/./u1001"),
           std::string("/api/rest/aaaa/v1/security/%75sers"),
           std::string("/../../etc/passwd"),
           std::string("/%2e%2e/%2e%2e/etc/passwd"),
       }) {
    cases.push_back(
        {"path " + path + " without token", MakeRequest("GET", path), {301, 401, 404, 400}, ""});
  }
  Run(cases);

  // A member change first makes sure its role's group row exists, a removal
  // too: the hostile names may be stored, as they are. Once the rows of
  // exactly those names are gone, both tables are as before.
  const std::string before = Checksum();
  // These changes may store rows, so they cannot go through Run, which demands unchanged
  // checksums. The baseline is taken anew after Run and compared after the clean-up.
  for (const std::string& id : hostile) {
    SCOPED_TRACE("member change of " + id.substr(0, 40));
    std::string json_id;
    for (char c : id) {
      if (c == '"' || c == '\\') json_id += '\\';
      json_id += c;
    }
    Call("PUT", kRoles,
         R"({"roles":[{"role_id":")" + json_id +
             R"(","accounts":[{"accid":"u1001","operation type":"1"}]}]})");
    ASSERT_TRUE(agent_->Running());
    // The name is bound as a parameter and compared with =, so % and _ match only themselves. Zero
    // rows is fine when nothing was stored. A row stored under an altered name would not be found
    // here and would show in the final checksum.
    auto removed = pool_->Exec("delete from `group` where name=?", id);
    ASSERT_TRUE(removed) << removed.Err().Text();
    EXPECT_LE(*removed, 1u);
  }
  EXPECT_EQ(Checksum(), before);
}

// Every account and role route needs a live token: a missing, empty, forged,
// near, oversized or injected one is refused with 401 before anything is
// read, changed or audited.
TEST_F(BadInputTest, EveryGuardedRouteRefusesForgedEmptyAndOversizedTokens) {
  const std::string users = kUsers, roles = kRoles;
  // One account that exists and one that does not, so that a creation, an update or a deletion let
  // through by mistake has something to act on.
  const std::string accounts = R"({"accounts":[{"accid":"u1001"},{"accid":"bi-token-new"}]})";
  const std::string role_body =
      R"({"roles":[{"role_id":"bi-forged","accounts":[{"accid":"u1001","operation type":"1"}]}]})";
  struct Route {
    std::string name, method, target, body;
  };
  const Route routes[] = {
      {"read account", "GET", users + "/u1001", ""},
      {"list accounts", "GET", users, ""},
      {"create accounts", "POST", users, accounts},
      {"update accounts", "PUT", users, accounts},
      {"delete accounts", "DELETE", users, accounts},
      {"read role", "GET", roles + "/bi-forged", ""},
      {"list roles", "GET", roles, ""},
      {"create roles", "POST", roles, role_body},
      {"change roles", "PUT", roles, role_body},
      {"delete roles", "DELETE", roles, role_body},
  };
  // The near token swaps the last of 36 characters for "0", or for "1" if it was "0", so it
  // differs from the real one whatever that is. The 8000-character token stays below the 64 KiB
  // header limit; a longer one would get 431 instead of 401.
  const std::vector<std::string> headers = {
      "",                                   // no AccessToken field at all
      "Authorization: " + token_ + "\r\n",  // the token in another field
      "AccessToken: \r\n",
      "AccessToken:  \r\n",
      "AccessToken: 00000000-0000-0000-0000-000000000000\r\n",
      "AccessToken: " + token_.substr(0, 35) + (token_[35] == '0' ? "1" : "0") + "\r\n",
      "AccessToken: " + token_ + "x\r\n",
      "AccessToken:  " + token_ + "x\r\n",
      "AccessToken: " + token_.substr(0, 18) + "\r\n",
      "AccessToken: " + Repeat("A", 8000) + "\r\n",
      "AccessToken: ' or '1'='1\r\n",
  };
  std::vector<Case> cases;
  // 11 header forms times 10 routes give 110 cases. The form's index, 0 to 10, names it, since the
  // text of several forms contains the live token.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    for (const Route& route : routes) {
      cases.push_back({"token form " + std::to_string(i) + ", " + route.name,
                       MakeRequest(route.method, route.target, route.body, headers[i]),
                       {401},
                       ""});
    }
  }
  // Run ends with one authorised read of u1001; nothing else may be audited.
  const auto audited = [this]() -> std::int64_t {
    auto row = pool_->QueryRow(
        "select count(*) from 4a_log where not (SubUser='u1001' and OpType='View')");
    EXPECT_TRUE(row.Ok()) << row.Err().Text();
    return row && row->At(0) ? std::stoll(*row->At(0)) : -1;
  };
  const std::int64_t audit_before = audited();
  Run(cases);
  EXPECT_EQ(audited(), audit_before);
}

TEST_F(BadInputTest, ExpiredToken) {
  // Gives the later DELETE a real row to remove; without it an unchanged checksum would prove
  // nothing.
  ASSERT_TRUE(pool_->Exec("insert into user(account_id,name)values(?,?)", "bi-expired", "kept"));
  AgentConfig config = BaseConfig();
  // A second agent with its own short lifetime is used, so the suite's shared token stays valid
  // for the other tests.
  config.token_lifetime = 1;
  config.accounts = {{"short", HashPassword("short-pw", "$6$")}};
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  Reply login = Post(*agent, kLoginPath, R"({"userName":"short","value":"short-pw"})");
  // The token is the 36 characters right after this 20-character prefix, positions 20 to 55 of the
  // reply. The ASSERT on the prefix has to come before the substr, which throws when it starts
  // past the end of a shorter reply.
  const std::string head = R"({"X-Subject-Token":")";
  ASSERT_TRUE(login.body.starts_with(head)) << login.body;
  const std::string header = "AccessToken: " + login.body.substr(head.size(), 36) + "\r\n";
  const std::string read = std::string(kUsers) + "/bi-expired";
  // Must run before the token expires: it shows the token was good, so the 401 replies below come
  // from its age and not from a wrongly cut header.
  Reply fresh = Exchange(agent->Port(), MakeRequest("GET", read, "", header), agent->Host());
  EXPECT_EQ(fresh.Status(), 200) << "the token works while it lives";
  const std::string before = Checksum();
  // Has to outlast token_lifetime with room to spare; raise it together with that setting.
  std::this_thread::sleep_for(2500ms);
  // The deletion comes first, while the row is surely there, and the checksum at the end shows
  // that the refusal came before any change.
  Reply r =
      Exchange(agent->Port(),
               MakeRequest("DELETE", kUsers, R"({"accounts":[{"accid":"bi-expired"}]})", header),
               agent->Host());
  EXPECT_EQ(r.Status(), 401) << r.body << "\n" << agent->Stdout();
  r = Exchange(agent->Port(), MakeRequest("GET", read, "", header), agent->Host());
  EXPECT_EQ(r.Status(), 401) << r.body;
  EXPECT_EQ(Checksum(), before);
  EXPECT_TRUE(agent->Running());
}

TEST_F(BadInputTest, WrongMethodsAndMalformedRequestLines) {
  const std::string token = TokenHeader();
  // The 405 cases on account and role paths carry a token, so the method is what gets refused.
  // Bare LF line ends may be rejected as malformed (400) or accepted by the parser, and then the
  // request lacks a token (401); an account list would fail the case.
  std::vector<Case> cases = {
      {"PATCH accounts", MakeRequest("PATCH", kUsers, "{}", token), {405}, ""},
      {"GET login", MakeRequest("GET", kLoginPath), {405}, ""},
      {"PUT ticket", MakeRequest("PUT", kTicketPath, "{}"), {405}, ""},
      {"DELETE /test", MakeRequest("DELETE", "/test"), {405}, ""},
      {"POST check", MakeRequest("POST", "/v1/security/authentication/check", "{}"), {405}, ""},
      {"DELETE one account",
       MakeRequest("DELETE", std::string(kUsers) + "/u1001", "", token),
       {405},
       ""},
      {"PUT one role", MakeRequest("PUT", std::string(kRoles) + "/admins", "{}", token), {405}, ""},
      {"TRACE", MakeRequest("TRACE", kUsers, "", token), {405}, ""},
      {"method with odd characters", "G\x01T / HTTP/1.1\r\nHost: t\r\n\r\n", {400}, ""},
      {"no version", "GET /\r\nHost: t\r\n\r\n", {400}, ""},
      {"HTTP/9.9", "GET / HTTP/9.9\r\nHost: t\r\n\r\n", {400}, ""},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", {400}, ""},
      {"NUL in the header", Bytes("GET / HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n"), {400}, ""},
      {"bare LF line ends",
       "GET " + std::string(kUsers) + " HTTP/1.1\nHost: t\n\n",
       {400, 401},
       ""},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nnocolon\r\n\r\n", {400}, ""},
  };
  Run(cases);
}

}  // namespace
}  // namespace zandrel::test
