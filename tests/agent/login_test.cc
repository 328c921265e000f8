// Login over the real agent and the real database: replies, output lines and
// the audit row of each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "agent/agent_env.h"
#include "platform/crypto.h"

namespace zandrel::test {
namespace {

// Logs in against a running agent and compares three things: the reply, what the agent prints and
// what it adds to the audit table. LoginTest shares one agent with two accounts, so tests that
// look at output or rows note the length or count before a request and judge the growth after it.
// The other suites start agents of their own, because each needs its own accounts, address or
// failure counts. LoginBody builds a request, TokenOf tells success from refusal and
// ExpectLoginRow checks the stored row.
const std::regex kTokenPattern("^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$");

// The token of a successful login's body {"X-Subject-Token":"<token>"}, or
// empty text when the body has another form.
std::string TokenOf(const std::string& body) {
  // The length pins the whole form: 20 characters of head, 36 of token and 2 of closing text make
  // 58. A body with a further member or a shorter token gives empty text, which the tests read as
  // a refused login. The token's own characters are left to kTokenPattern.
  const std::string head = R"({"X-Subject-Token":")";
  if (body.size() != 58 || !body.starts_with(head) || !body.ends_with("\"}")) return "";
  return body.substr(head.size(), 36);
}

// Both texts go into the JSON unescaped, so they must hold no quotes, backslashes or control
// characters. kPassword has quotes and cannot be sent this way.
std::string LoginBody(const std::string& user, const std::string& password) {
  return R"({"userName":")" + user + R"(","value":")" + password + "\"}";
}

// One audit row of a login by `user` from `sip`, with its time text in both
// columns.
void ExpectLoginRow(const AuditRow& row, const std::string& user, const std::string& sip) {
  EXPECT_EQ(row.SubUser, user);
  EXPECT_EQ(row.App, "zandrel");
  EXPECT_EQ(row.Sip, sip);
  EXPECT_EQ(row.AppModule, "账户管理");
  EXPECT_EQ(row.OpType, "Login");
  EXPECT_TRUE(std::regex_match(row.LogTime, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << row.LogTime;
  // The parts join without spaces: user platform gives text that starts with platformat, goes on
  // with the same 19 characters as LogTime and ends in Login.
  EXPECT_EQ(row.OpText, user + "at" + row.LogTime + "Login");
}

class LoginTest : public ::testing::Test {
 protected:
  // One start serves every test of the suite. The prefixes $6$ and $y$ select SHA-512 and
  // yescrypt, so the same login path is run against both kinds of hash. release() passes ownership
  // to the static pointer, and TearDownTestSuite must delete it.
  static void SetUpTestSuite() {
    AgentConfig config = BaseConfig();
    config.accounts = {{"platform", HashPassword(kPassword, "$6$")},
                       {"platform-y", HashPassword(kPasswordY, "$y$")}};
    agent_ = StartAgent(config).release();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so no test dereferences a null agent
  // after a failed start.
  void SetUp() override { ASSERT_NE(agent_, nullptr); }

  static constexpr const char* kPassword = "pw &<> \"right\"";
  static constexpr const char* kPasswordY = "yes-crypt-pw";
  static inline Agent* agent_ = nullptr;
};

TEST_F(LoginTest, RefusedBodiesGetEmptyObjectAndNoAuditRow) {
  struct Case {
    std::string name, body;
    std::string lines;  // what standard output gains
  };
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"null", "null", ""},
      {"value missing", R"({"userName":"platform"})", ""},
      {"value null", R"({"userName":"platform","value":null})", ""},
      {"userName missing", R"({"value":"x"})", ""},
      {"both empty strings", R"({"userName":"","value":""})", "accid: \npassword:\n"},
      {"wrong password", LoginBody("platform", "not-the-password"), "accid: platform\npassword:\n"},
      {"password of the other account", LoginBody("platform", kPasswordY),
       "accid: platform\npassword:\n"},
      {"user name in other case", LoginBody("PLATFORM", "pw"), "accid: PLATFORM\npassword:\n"},
      {"unknown user", LoginBody("nobody", "pw"), "accid: nobody\npassword:\n"},
      // crypt(3) would stop at the NUL and take the right password before it.
      {"right password, NUL, more",
       R"({"userName":"platform","value":"pw &<> \"right\"\u0000tail"})",
       "accid: platform\npassword:\n"},
      {"user name cannot forge a line", R"({"userName":"x\r\nret--》","value":"pw"})",
       "accid: x\\r\\nret--》\npassword:\n"},
      {"long user name is cut", LoginBody(std::string(5000, 'n'), "pw"),
       "accid: " + std::string(256, 'n') + "...(4744 more bytes)\npassword:\n"},
      {"empty body", "", "Unmarshal err, "},
      {"garbage", "{userName:", "Unmarshal err, "},
      {"wrong kind", R"({"userName":1,"value":"x"})", "Unmarshal err, "},
  };
  const std::int64_t rows_before = AuditCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t out_before = agent_->Stdout().size();
    Reply r = Post(*agent_, kLoginPath, c.body);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    const std::string gained = agent_->Stdout().substr(out_before);
    // The text after the prefix is left open. A single line in total shows that the login stopped
    // there, before the accid line.
    if (c.lines.starts_with("Unmarshal err, ")) {
      EXPECT_TRUE(gained.starts_with(c.lines)) << gained;
      EXPECT_EQ(Lines(gained).size(), 1u) << gained;
    } else {
      EXPECT_EQ(gained, c.lines);
    }
  }
  EXPECT_EQ(AuditCount(), rows_before);
}

TEST_F(LoginTest, RightPasswordIssuesTokenAndAuditRow) {
  struct Case {
    std::string name, user, password;
  };
  const Case cases[] = {
      {"SHA-512 hash", "platform", kPassword},
      {"yescrypt hash", "platform-y", kPasswordY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t rows_before = AuditRows(c.user).size();
    const std::size_t out_before = agent_->Stdout().size();
    std::string body = R"({"userName":")" + c.user + R"(","value":)";
    // The password goes as a JSON string: escape what JSON needs.
    std::string quoted = "\"";
    for (char ch : c.password) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    body += quoted + "\"}";

    Reply r = Post(*agent_, kLoginPath, body);
    // The row must be there as soon as the reply is: read it before anything else.
    const std::vector<AuditRow> rows = AuditRows(c.user);

    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("content-type"), "application/json;charset=UTF-8");
    const std::string token = TokenOf(r.body);
    // An empty token must end the test here: find with empty text returns 0, so the search for a
    // leaked token below would fail for the wrong reason.
    ASSERT_FALSE(token.empty()) << r.body;
    EXPECT_TRUE(std::regex_match(token, kTokenPattern)) << token;

    ASSERT_EQ(rows.size(), rows_before + 1);
    ExpectLoginRow(rows.back(), c.user, "127.0.0.1");

    const std::string gained = agent_->Stdout().substr(out_before);
    // The password and ret lines carry no value after their labels; the searches below look for
    // the token and the password in AllOutput, not just in this stretch.
    EXPECT_EQ(gained, "accid: " + c.user + "\npassword:\nret--》\n");
    const std::string all = agent_->AllOutput();
    EXPECT_EQ(all.find(token), std::string::npos);
    EXPECT_EQ(all.find(c.password), std::string::npos);
  }
}

TEST_F(LoginTest, ReplyWaitsUntilTheAuditRowIsWritten) {
  using namespace std::chrono_literals;
  // Hold a lock that every insert into the audit table must wait for.
  auto pool = TestPool();
  ASSERT_NE(pool, nullptr);
  auto tx = pool->Begin();
  ASSERT_TRUE(tx) << tx.Err().Text();
  // The range has no upper end, so the lock takes in the gap after the last row, where a new id
  // would go. Locking just the existing rows would let the insert through and the test would prove
  // nothing.
  auto locked = tx->Query("select id from 4a_log where id > ? for update", 0);
  ASSERT_TRUE(locked) << locked.Err().Text();

  const std::size_t rows_before = AuditRows("platform-y").size();
  // The wait below searches from this offset on; otherwise the ret line of an earlier login would
  // end it at once.
  const std::size_t from = agent_->Stdout().size();
  Client client(agent_->Port(), agent_->Host());
  ASSERT_TRUE(client.Connected());
  client.Send(
      MakeRequest("POST", kLoginPath,
                  R"({"userName":"platform-y","value":")" + std::string(kPasswordY) + "\"}"));
  // The token is drawn and the handler is on its way to the audit insert.
  ASSERT_TRUE(agent_->WaitForStdout("ret--》", from));
  // Half a second of silence is checked while the lock is held. The rollback then frees the
  // insert, and only after it can the reply be read; reading first would wait on a lock this test
  // holds itself.
  EXPECT_FALSE(client.Readable(500ms)) << "the reply came before the audit row was written";
  ASSERT_TRUE(tx->Rollback());

  Reply r;
  ASSERT_TRUE(client.Read(r));
  EXPECT_FALSE(TokenOf(r.body).empty()) << r.body;
  EXPECT_EQ(AuditRows("platform-y").size(), rows_before + 1);
}

TEST_F(LoginTest, TwoLoginsGetDifferentTokens) {
  const std::string body =
      R"({"userName":"platform-y","value":")" + std::string(kPasswordY) + "\"}";
  const std::string first = TokenOf(Post(*agent_, kLoginPath, body).body);
  const std::string second = TokenOf(Post(*agent_, kLoginPath, body).body);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
}

TEST(LoginSetup, NoAccountConfiguredRefusesEveryLogin) {
  AgentConfig config = BaseConfig();
  config.accounts.clear();
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  const std::vector<std::string> lines = Lines(agent->Stdout());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("every login is refused") != std::string::npos;
                          }),
            1)
      << agent->Stdout();
  const std::int64_t rows_before = AuditCount();
  Reply r = Post(*agent, kLoginPath, LoginBody("", ""));
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(AuditCount(), rows_before);
}

TEST(LoginSetup, EmptyNameAndPasswordPassWhenConfigured) {
  AgentConfig config = BaseConfig();
  // An account may have an empty name and the hash of an empty password; the same body that
  // LoginTest sees refused is then accepted, so emptiness alone is no ground for refusal.
  config.accounts = {{"", HashPassword("", "$6$")}};
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  Reply r = Post(*agent, kLoginPath, LoginBody("", ""));
  EXPECT_FALSE(TokenOf(r.body).empty()) << r.body;
}

TEST(LoginSetup, PeerOverIpv6IsRecordedWithoutBrackets) {
  AgentConfig config = BaseConfig();
  // With the IPv4 address cleared the agent listens on ::1 alone. Brackets belong to the printed
  // address and port, [::1]:port, while the audit row must hold the bare ::1.
  config.ipv4.clear();
  config.ipv6 = "::1";
  config.accounts = {{"platform-v6", HashPassword("v6-pw", "$6$")}};
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  EXPECT_NE(agent->Stdout().find("\nipv6\n"), std::string::npos);
  EXPECT_NE(agent->Stdout().find("进入listen,地址是: [::1]:" + std::to_string(agent->Port())),
            std::string::npos);
  Reply r = Post(*agent, kLoginPath, LoginBody("platform-v6", "v6-pw"));
  const std::vector<AuditRow> rows = AuditRows("platform-v6");
  EXPECT_FALSE(TokenOf(r.body).empty()) << r.body;
  ASSERT_EQ(rows.size(), 1u);
  ExpectLoginRow(rows[0], "platform-v6", "::1");
}

// Password guessing from one address: the eleventh wrong password within the
// period is refused with the reply of a wrong password, and so is the right
// one afterwards (the whole address is refused while blocked); another
// address is served as before.
TEST(LoginThrottle, TenFailuresBlockOnlyTheirAddress) {
  AgentConfig config = BaseConfig();
  config.accounts = {{"platform-t", HashPassword("throttle-pw", "$6$")}};
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  auto login = [&](const std::string& source, const std::string& password) {
    return Exchange(agent->Port(),
                    MakeRequest("POST", kLoginPath, LoginBody("platform-t", password)),
                    agent->Host(), source);
  };
  const std::string blocked_line = "login throttled: 127.0.0.1 after 10 failures";
  auto count_blocked_lines = [&] {
    const std::vector<std::string> lines = Lines(agent->Stdout());
    return std::count(lines.begin(), lines.end(), blocked_line);
  };

  // Attempts 1 to 10 use up the allowed failures without a line. The eleventh prints it, yet its
  // reply is the same as the ten before, so a client sees no difference.
  for (int i = 1; i <= 11; ++i) {
    SCOPED_TRACE("wrong password " + std::to_string(i));
    Reply r = login("127.0.0.1", "wrong-pw");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(count_blocked_lines(), i == 11 ? 1 : 0) << agent->Stdout();
  }

  Reply right = login("127.0.0.1", "throttle-pw");
  EXPECT_EQ(right.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(right.body, "{}");
  EXPECT_EQ(right.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(AuditRows("platform-t").empty());
  EXPECT_EQ(count_blocked_lines(), 1) << agent->Stdout();

  Reply other = login("127.0.0.2", "throttle-pw");
  EXPECT_FALSE(TokenOf(other.body).empty()) << other.body;
  const std::vector<AuditRow> rows = AuditRows("platform-t");
  ASSERT_EQ(rows.size(), 1u);
  ExpectLoginRow(rows[0], "platform-t", "127.0.0.2");
  // Wrong passwords from the other address are answered after a hash, as usual.
  EXPECT_EQ(login("127.0.0.2", "wrong-pw").body, "{}");
  EXPECT_EQ(count_blocked_lines(), 1) << agent->Stdout();
}

// Platform passwords and SCIM bearer tokens are counted apart per address:
// the successes of one kind of credential never clear the failures of the
// other, so neither buys unlimited guesses of the other, and the failures of
// one never block the other.
TEST(LoginThrottle, EachKindOfCredentialCountsApart) {
  enum class Kind { kPassword, kBearer };
  struct Step {
    Kind kind;
    bool right;     // the right credential, else a wrong one
    bool accepted;  // what the agent must answer
  };
  // `n` times the pair of a wrong `guessed` and a right `other`, both as the
  // agent must answer them while the address is not blocked.
  const auto interleaved = [](int n, Kind guessed, Kind other) {
    // With n = 10 this gives 20 steps, wrong and right in turn. If a right credential cleared the
    // other kind's failures, the count would never get past 1 and the eleventh wrong one would
    // print no line.
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i) {
      steps.push_back({guessed, false, false});
      steps.push_back({other, true, true});
    }
    return steps;
  };
  const auto then = [](std::vector<Step> steps, std::vector<Step> more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  struct Case {
    std::string name, source;
    std::vector<Step> steps;
    bool password_blocked, bearer_blocked;  // the address's block line printed, per kind
  };
  // Each case has its own source address because one agent serves them all and its failure counts
  // carry over. In the first, steps 1 to 20 interleave, step 21 is the eleventh wrong password,
  // step 22 shows the right one refused as well and step 23 shows the token still served. The last
  // case reaches the block with a right password as the eleventh attempt.
  const std::vector<Case> cases = {
      {"wrong passwords between right tokens: the eleventh password is throttled", "127.0.0.31",
       then(interleaved(10, Kind::kPassword, Kind::kBearer), {{Kind::kPassword, false, false},
                                                              {Kind::kPassword, true, false},
                                                              {Kind::kBearer, true, true}}),
       true, false},
      {"wrong tokens between right passwords: the eleventh token is throttled", "127.0.0.32",
       then(interleaved(10, Kind::kBearer, Kind::kPassword), {{Kind::kBearer, false, false},
                                                              {Kind::kBearer, true, false},
                                                              {Kind::kPassword, true, true}}),
       false, true},
      {"nine wrong of each kind block neither", "127.0.0.33",
       then(then(std::vector<Step>(9, {Kind::kPassword, false, false}),
                 std::vector<Step>(9, {Kind::kBearer, false, false})),
            {{Kind::kPassword, true, true}, {Kind::kBearer, true, true}}),
       false, false},
      {"ten wrong passwords leave the token served", "127.0.0.34",
       then(std::vector<Step>(10, {Kind::kPassword, false, false}),
            {{Kind::kPassword, true, false}, {Kind::kBearer, true, true}}),
       true, false},
  };

  const std::string token = "throttle-kinds-token";
  AgentConfig config = BaseConfig();
  config.accounts = {{"platform-k", HashPassword("kinds-pw", "$6$")}};
  config.extra_yaml = "scim:\n  bearerTokens:\n    - \"" + crypto::Sha256Hex(token) + "\"\n";
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  // A refused login also answers 200, so acceptance is read from the token in the body. A bearer
  // token is judged by status, 200 or 401.
  const auto accepted = [&](const Step& step, const std::string& source) {
    if (step.kind == Kind::kPassword) {
      const Reply r = Exchange(
          agent->Port(),
          MakeRequest("POST", kLoginPath, LoginBody("platform-k", step.right ? "kinds-pw" : "no")),
          agent->Host(), source);
      EXPECT_EQ(r.Status(), 200);
      return !TokenOf(r.body).empty();
    }
    const Reply r =
        Exchange(agent->Port(),
                 MakeRequest("GET", "/scim/v2/ServiceProviderConfig", "",
                             "Authorization: Bearer " + (step.right ? token : "guess") + "\r\n"),
                 agent->Host(), source);
    EXPECT_TRUE(r.Status() == 200 || r.Status() == 401) << r.status_line;
    return r.Status() == 200;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(accepted(step, c.source), step.accepted)
          << "step " << i + 1 << ": " << (step.kind == Kind::kPassword ? "password" : "token")
          << (step.right ? " (right)" : " (wrong)");
    }
    const std::vector<std::string> lines = Lines(agent->Stdout());
    const auto printed = [&](const std::string& line) {
      return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_EQ(printed("login throttled: " + c.source + " after 10 failures"),
              c.password_blocked ? 1 : 0);
    EXPECT_EQ(printed("bearer token throttled: " + c.source + " after 10 failures"),
              c.bearer_blocked ? 1 : 0);
  }
}

}  // namespace
}  // namespace zandrel::test
