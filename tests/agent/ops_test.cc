// The listener over TLS, the management listener (health, metrics, the API
// document) and the request metrics, through the running agent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>

#include "agent/agent_env.h"
#include "support/tls.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

// Runs the agent with its listener on HTTPS and with a second, plain HTTP listener for health,
// metrics and the API document, and checks both from outside. OpsTest shares one agent, so its
// counters are judged by Delta between two scrapes, not by their absolute values. Its tests also
// freeze or stop the shared database and rename its audit table, and must put that right before
// they end. The suites after it start agents of their own, or make starts that must fail, because
// they need other settings.
constexpr const char* kNotFoundBody =
    R"({"error":{"errorCode":"1","errorInfo":"The requested URI does not exist"}})";
constexpr const char* kTicketOne = R"({"ticket":"ticket-one"})";

// The samples of a scrape: the series text ("name{labels}") to its value.
std::map<std::string, double> Samples(const std::string& text) {
  // The value is split off at the last space, since a label value may hold spaces itself. The key
  // keeps name and labels as printed, so a lookup must give the labels in the same order. Comment
  // lines starting with # and lines without a space are passed over.
  std::map<std::string, double> out;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

double Delta(const std::map<std::string, double>& before,
             const std::map<std::string, double>& after, const std::string& series) {
  // A series that is missing counts as 0, as a counter with labels may first show up with its
  // first event: absent before and 5 after gives 5. A difference of 0 thus does not prove that the
  // series exists, which is why the tests look up some names with count.
  const auto was = before.find(series);
  const auto now = after.find(series);
  return (now == after.end() ? 0 : now->second) - (was == before.end() ? 0 : was->second);
}

std::string RequestsSeries(const std::string& route, const std::string& method, int status) {
  // This must match the exposition text letter for letter, with route, method and status in this
  // order, because Samples uses the printed text as key.
  return "zandrel_http_requests_total{route=\"" + route + "\",method=\"" + method + "\",status=\"" +
         std::to_string(status) + "\"}";
}

Reply ManageGet(unsigned short port, const std::string& target) {
  return Exchange(port, MakeRequest("GET", target));
}

// Polls the readiness route, at most `bound`, until it answers 200 with its
// body.
bool ReadyBecomes(unsigned short port, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The deadline is looked at after a request, so there is at least one try, and the last one may
  // end a little after the bound.
  for (;;) {
    const Reply r = ManageGet(port, "/healthz/ready");
    if (r.Status() == 200 && r.body == R"({"status":"ready"})") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// One agent for the suite: HTTPS with a certificate of the suite's own CA
// (its key readable by the group, which earns a warning), a management
// listener, and its credential post aimed at its own "/test" over HTTPS.
class OpsTest : public ::testing::Test {
 protected:
  // The free port is chosen before the start because the post address in to4a_url must already
  // name it. The suite's CA is also given as to4a_ca_file, so the agent can trust itself as a
  // server. If the certificates cannot be made, the early return leaves agent_ null and SetUp
  // fails each test.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string error;
    if (!MakeTestPki(dir_->Path(), pki_, error)) {
      ADD_FAILURE() << error;
      return;
    }
    ::chmod(pki_.server_key.c_str(), 0644);
    AgentConfig config = BaseConfig();
    config.log_level = "info";
    config.port = std::to_string(FreeLoopbackPort());
    manage_port_ = static_cast<unsigned short>(FreeLoopbackPort());
    config.manage_address = "127.0.0.1:" + std::to_string(manage_port_);
    config.tls_cert = pki_.server_cert;
    config.tls_key = pki_.server_key;
    // ClientThatNeverHandshakesIsClosedByTheHeaderLimit waits for this limit, so a larger value
    // slows that test and one near 20 s breaks it.
    config.header_timeout = 2;
    config.to4a_url = "https://127.0.0.1:" + config.port + "/test";
    config.to4a_ca_file = pki_.ca_cert;
    config.to4a_user = "platform";
    config.to4a_value = "ops-secret";
    config.accounts = {{"platform-ops", HashPassword("ops-pw", "$6$")}};
    agent_ = StartAgent(config).release();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(agent_, nullptr); }

  static std::string Url(const std::string& target) {
    return "https://127.0.0.1:" + std::to_string(agent_->Port()) + target;
  }
  static std::map<std::string, double> Scrape() {
    return Samples(ManageGet(manage_port_, "/metrics").body);
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestPki pki_;
  static inline Agent* agent_ = nullptr;
  static inline unsigned short manage_port_ = 0;
};

TEST_F(OpsTest, HttpsWithTheTestCaIsServedAndOtherCasAreNotTrusted) {
  // The same certificate is tried with two sets of trusted CAs. With the suite's CA the requests
  // get real HTTP statuses, even for an unknown route; a status of 0 with an error text means that
  // no HTTP reply came at all.
  HttpsReply r = HttpsRequest("POST", Url(kTicketPath), pki_.ca_cert, kTicketOne);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kTicketOneReply);
  r = HttpsRequest("GET", Url("/no/such/route"), pki_.ca_cert);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNotFoundBody);
  // The system's CAs do not know the certificate: the client refuses it.
  r = HttpsRequest("GET", Url("/no/such/route"), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error, "");
}

TEST_F(OpsTest, KeyReadableByOthersIsWarnedOf) {
  EXPECT_NE(agent_->Stdout().find("warning: TLS key " + pki_.server_key +
                                  " has mode 0644: others may read it"),
            std::string::npos)
      << agent_->Stdout();
}

TEST_F(OpsTest, PlainHttpToTheTlsPortIsClosedAndServingGoesOn) {
  {
    // The plain request is no valid TLS handshake, so the connection must end without any HTTP
    // reply, not even an error in plain text. The block closes this client before the HTTPS
    // request shows that the listener still serves.
    Client plain(agent_->Port(), agent_->Host());
    ASSERT_TRUE(plain.Connected());
    plain.Send(MakeRequest("GET", "/no/such/route"));
    Reply r;
    EXPECT_FALSE(plain.Read(r));
    EXPECT_EQ(r.status_line, "");
  }
  EXPECT_TRUE(agent_->Running());
  EXPECT_EQ(HttpsRequest("GET", Url("/no/such/route"), pki_.ca_cert).status, 404);
}

TEST_F(OpsTest, ClientThatNeverHandshakesIsClosedByTheHeaderLimit) {
  Client silent(agent_->Port(), agent_->Host());
  ASSERT_TRUE(silent.Connected());
  // The limit is 2 s; the receive bound is far above it.
  EXPECT_TRUE(silent.Readable(20s));
  // A socket turns readable for data as well as for the end of the stream, so this check settles
  // that the connection was closed.
  EXPECT_TRUE(silent.Closed());
  EXPECT_EQ(HttpsRequest("GET", Url("/no/such/route"), pki_.ca_cert).status, 404);
}

TEST_F(OpsTest, CredentialPostTrustsTheConfiguredCa) {
  // The two scrapes bracket a single check request, so a difference of exactly 1 ties one
  // credential post to one request on /test. Had the agent not trusted its CA, the post would have
  // failed before any HTTP request and the /test counter would stand still.
  const auto before = Scrape();
  const std::size_t from = agent_->Stdout().size();
  HttpsReply r = HttpsRequest("GET", Url("/v1/security/authentication/check"), pki_.ca_cert);
  EXPECT_EQ(r.status, 200) << r.error;
  const std::string out = agent_->Stdout().substr(from);
  EXPECT_EQ(out.find("22222"), std::string::npos) << out;
  EXPECT_EQ(out.find("33333"), std::string::npos) << out;
  // The post reached the agent's own "/test" over HTTPS.
  const auto after = Scrape();
  EXPECT_EQ(Delta(before, after, RequestsSeries("/test", "POST", 200)), 1);
  EXPECT_EQ(Delta(before, after, "zandrel_credential_posts_total{outcome=\"sent\"}"), 1);
  EXPECT_EQ(Delta(before, after, "zandrel_credential_posts_total{outcome=\"connect_failed\"}"), 0);
}

TEST_F(OpsTest, RequestCountersMoveByExactlyWhatWasSent) {
  const auto before = Scrape();
  constexpr int kLookups = 5, kUnknown = 3, kNoToken = 2;
  for (int i = 0; i < kLookups; ++i) {
    EXPECT_EQ(HttpsRequest("POST", Url(kTicketPath), pki_.ca_cert, kTicketOne).status, 200);
  }
  // The targets /nope/0 to /nope/2 differ, yet all three count under the one route other; likewise
  // u1001 counts under {id}. Paths chosen by clients thus do not add series.
  for (int i = 0; i < kUnknown; ++i) {
    EXPECT_EQ(HttpsRequest("GET", Url("/nope/" + std::to_string(i)), pki_.ca_cert).status, 404);
  }
  for (int i = 0; i < kNoToken; ++i) {
    EXPECT_EQ(
        HttpsRequest("GET", Url("/api/rest/aaaa/v1/security/users/u1001"), pki_.ca_cert).status,
        401);
  }
  // A client connection held open while the scrape is taken. The agent
  // accepts it on its I/O thread some time after the handshake the client
  // has seen: scrape until it is counted, for 5 s at most.
  Client held(agent_->Port(), agent_->Host());
  ASSERT_TRUE(held.Connected());
  Reply scrape;
  std::map<std::string, double> after;
  // The loop also ends when the series is missing or the time is up. Neither fails here; the table
  // of present series below reports it, since it wants at least 1 open connection.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
    scrape = ManageGet(manage_port_, "/metrics");
    ASSERT_EQ(scrape.Status(), 200);
    after = Samples(scrape.body);
    const auto open = after.find("zandrel_http_connections_open");
    if (open == after.end() || open->second >= 1 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(scrape.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");

  struct Case {
    std::string series;
    double moved;
  };
  // The 5, 3 and 2 requests must appear as just that. The duration histogram's count has no status
  // label and must agree with the request counter. The 500 series may be missing, which Delta also
  // takes as 0.
  const Case cases[] = {
      {RequestsSeries(kTicketPath, "POST", 200), kLookups},
      {RequestsSeries("other", "GET", 404), kUnknown},
      {RequestsSeries("/api/rest/aaaa/v1/security/users/{id}", "GET", 401), kNoToken},
      {"zandrel_http_request_duration_seconds_count{route=\"" + std::string(kTicketPath) +
           "\",method=\"POST\"}",
       kLookups},
      {"zandrel_http_request_duration_seconds_count{route=\"other\",method=\"GET\"}", kUnknown},
      {RequestsSeries(kTicketPath, "POST", 500), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(Delta(before, after, c.series), c.moved);
  }
  EXPECT_EQ(after.count("zandrel_db_connections_in_use"), 1u);
  EXPECT_EQ(after.count("zandrel_audit_rows_stored_total"), 1u);
  EXPECT_EQ(after.count("zandrel_tokens_live"), 1u);
  // The standard process series, the pool's limits and the post outcomes,
  // with values a live agent has.
  struct Present {
    std::string series;
    double least, most;
  };
  const double now = static_cast<double>(std::time(nullptr));
  // Each row gives a range, and equal bounds pin a value: 20 connections and 10 transactions at
  // most. The start time may be up to 3600 s back, because the agent is shared by the suite. The
  // two outcomes pinned to 0 are totals since the start, so a test that caused a busy or bad_reply
  // post on this agent would break them.
  const Present present[] = {
      {"process_start_time_seconds", now - 3600, now},
      {"process_cpu_seconds_total", 0.001, 3600},
      {"process_resident_memory_bytes", 1e6, 1e10},
      {"process_open_fds", 3, 1e6},
      {"process_max_fds", 64, 1e9},
      {"zandrel_db_connections_max", 20, 20},
      {"zandrel_db_transactions_max", 10, 10},
      {"zandrel_db_transactions_open", 0, 10},
      {"zandrel_credential_posts_total{outcome=\"busy\"}", 0, 0},
      {"zandrel_credential_posts_total{outcome=\"bad_reply\"}", 0, 0},
      {"zandrel_http_connections_open", 1, 1e4},
      {"zandrel_http_requests_in_flight", 0, 1e4},
  };
  for (const Present& p : present) {
    SCOPED_TRACE(p.series);
    ASSERT_EQ(after.count(p.series), 1u);
    EXPECT_GE(after.at(p.series), p.least);
    EXPECT_LE(after.at(p.series), p.most);
  }
  EXPECT_GE(after.at("process_max_fds"), after.at("process_open_fds"));

  // promtool is optional: without it the test ends here and passes on the checks above.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    std::printf("[ note     ] promtool not installed: the exposition format was not linted\n");
    return;
  }
  const std::string file = dir_->Write("scrape.txt", scrape.body);
  ASSERT_FALSE(file.empty());
  const std::string lint = dir_->Path() + "/promtool.out";
  const int status =
      std::system(("promtool check metrics <'" + file + "' >'" + lint + "' 2>&1").c_str());
  EXPECT_EQ(status, 0) << ReadFile(lint);
}

TEST_F(OpsTest, TokenAndAuditMetricsFollowTheLogins) {
  const std::string login = R"({"userName":"platform-ops","value":"ops-pw"})";
  const auto before = Scrape();
  HttpsReply r = HttpsRequest("POST", Url(kLoginPath), pki_.ca_cert, login);
  ASSERT_EQ(r.status, 200) << r.error;
  ASSERT_EQ(r.body.size(), 58u) << r.body;
  const auto stored = Scrape();
  EXPECT_EQ(Delta(before, stored, "zandrel_tokens_live"), 1);
  EXPECT_EQ(Delta(before, stored, "zandrel_audit_rows_stored_total"), 1);
  EXPECT_EQ(Delta(before, stored, "zandrel_audit_rows_failed_total"), 0);

  // With the audit table away the next login's row is lost.
  auto pool = TestPool();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->Exec("rename table `4a_log` to `4a_log_ops_away`"));
  r = HttpsRequest("POST", Url(kLoginPath), pki_.ca_cert, login);
  // The table is renamed back before the reply is checked. A failed check would otherwise leave
  // the shared database without its audit table for the tests that follow.
  auto back = pool->Exec("rename table `4a_log_ops_away` to `4a_log`");
  ASSERT_TRUE(back) << back.Err().Text();
  EXPECT_EQ(r.status, 200) << r.error;
  const auto failed = Scrape();
  // The login succeeds without its audit row: the token is live, one row is counted as failed and
  // the failure shows as one statement error.
  EXPECT_EQ(Delta(stored, failed, "zandrel_tokens_live"), 1);
  EXPECT_EQ(Delta(stored, failed, "zandrel_audit_rows_stored_total"), 0);
  EXPECT_EQ(Delta(stored, failed, "zandrel_audit_rows_failed_total"), 1);
  EXPECT_EQ(Delta(stored, failed, "zandrel_db_statement_errors_total"), 1);
}

// A member added to a role that exists meets the role's row as a duplicate
// key: the answer the unit expects, counted apart from real statement errors.
TEST_F(OpsTest, DuplicateKeyOfAnExistingRoleIsNoStatementError) {
  HttpsReply login = HttpsRequest("POST", Url(kLoginPath), pki_.ca_cert,
                                  R"({"userName":"platform-ops","value":"ops-pw"})");
  ASSERT_EQ(login.status, 200) << login.error;
  const std::string prefix = R"({"X-Subject-Token":")";
  ASSERT_EQ(login.body.rfind(prefix, 0), 0u) << login.body;
  const std::string token = login.body.substr(prefix.size(), 36);
  const std::string roles = "/api/rest/aaaa/v1/security/roles";
  const std::vector<std::string> headers = {"AccessToken: " + token};
  HttpsReply created = HttpsRequest(
      "POST", Url(roles), pki_.ca_cert,
      R"({"roles":[{"role_id":"ops-dup","accounts":[{"accid":"ops-dup-1"}]}]})", headers);
  ASSERT_EQ(created.status, 200) << created.error;
  ASSERT_NE(created.body.find(R"("code_number":"1309")"), std::string::npos) << created.body;

  // Scraping after the role was created leaves its inserts out, so the one duplicate key must come
  // from the PUT alone.
  const auto before = Scrape();
  HttpsReply added = HttpsRequest(
      "PUT", Url(roles), pki_.ca_cert,
      R"({"roles":[{"role_id":"ops-dup","accounts":[{"accid":"ops-dup-2","operation type":"0"}]}]})",
      headers);
  ASSERT_EQ(added.status, 200) << added.error;
  EXPECT_NE(added.body.find(R"("code_number":"1313")"), std::string::npos) << added.body;
  const auto after = Scrape();
  EXPECT_EQ(Delta(before, after, "zandrel_db_statement_errors_total"), 0);
  EXPECT_EQ(Delta(before, after, "zandrel_db_duplicate_keys_total"), 1);
}

TEST_F(OpsTest, ManagementRoutes) {
  struct Case {
    std::string method, target;
    int status;
    std::string body_start;
  };
  // An empty body_start matches whatever body comes, so the last two rows check the status alone.
  // They show that a known route refuses another method with 405 and that the API's user route is
  // not served on this port.
  const Case cases[] = {
      {"GET", "/healthz/live", 200, R"({"status":"live"})"},
      {"GET", "/openapi.yaml", 200, "openapi: "},
      {"GET", "/metrics", 200, "# HELP zandrel_"},
      {"POST", "/metrics", 405, ""},
      {"GET", "/api/rest/aaaa/v1/security/users", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Exchange(manage_port_, MakeRequest(c.method, c.target));
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
  }
}

TEST_F(OpsTest, ReadinessFollowsAFrozenDatabaseWhileLivenessAnswers) {
  // The check is bounded to 1 s; on a loaded machine one may run out.
  ASSERT_TRUE(ReadyBecomes(manage_port_, 30s));
  {
    // The lifetime of frozen is held to this block, because the poll after it needs a database
    // that answers again.
    FrozenDb frozen;
    ASSERT_TRUE(frozen.Frozen());
    Reply r = ManageGet(manage_port_, "/healthz/ready");
    EXPECT_EQ(r.Status(), 503);
    EXPECT_EQ(r.body, R"({"status":"unready","reason":"database unreachable"})");
    // A second check while the first one's statement still hangs.
    EXPECT_EQ(ManageGet(manage_port_, "/healthz/ready").Status(), 503);
    // Liveness and metrics must not depend on the database: if they did, a database outage would
    // look like a dead agent.
    r = ManageGet(manage_port_, "/healthz/live");
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.body, R"({"status":"live"})");
    EXPECT_EQ(ManageGet(manage_port_, "/metrics").Status(), 200);
  }
  EXPECT_TRUE(ReadyBecomes(manage_port_, 30s));
}

TEST_F(OpsTest, ReadinessFollowsAStoppedDatabase) {
  // The check is bounded to 1 s; on a loaded machine one may run out.
  ASSERT_TRUE(ReadyBecomes(manage_port_, 30s));
  const auto before = Scrape();
  ASSERT_TRUE(SharedDb().Stop());
  Reply r = ManageGet(manage_port_, "/healthz/ready");
  // The restart comes before the reply is checked, so a failed check cannot leave the shared
  // database stopped.
  const bool restarted = SharedDb().Restart();
  EXPECT_EQ(r.Status(), 503);
  EXPECT_EQ(r.body, R"({"status":"unready","reason":"database unreachable"})");
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(ReadyBecomes(manage_port_, 60s));
  // The dead connection the check found was replaced.
  EXPECT_GE(Delta(before, Scrape(), "zandrel_db_reconnects_total"), 1);
}

// Starts fail with status 6 and one line on TLS settings that cannot work.
TEST(TlsStart, UnusableSettingsStopTheStart) {
  TempDir dir;
  TestPki pki;
  std::string error;
  ASSERT_TRUE(MakeTestPki(dir.Path(), pki, error)) << error;
  struct Case {
    std::string name, cert, key, line, client_ca = "";
  };
  // Files are swapped on purpose to get wrong content: the CA certificate passes as a key, and a
  // key passes as the client CA bundle. Lines that end in a colon and a space leave the reason
  // after it open, as the comparison below is by prefix.
  const Case cases[] = {
      {"key of another certificate", pki.server_cert, pki.other_key,
       "TLS settings: key " + pki.other_key + " does not belong to the certificate " +
           pki.server_cert},
      {"certificate alone", pki.server_cert, "",
       "TLS settings: http.tls.cert is set but http.tls.key is not"},
      {"key alone", "", pki.server_key,
       "TLS settings: http.tls.key is set but http.tls.cert is not"},
      {"missing certificate", dir.Path() + "/none.pem", pki.server_key,
       "TLS settings: open " + dir.Path() + "/none.pem: No such file or directory"},
      {"key file that is no key", pki.server_cert, pki.ca_cert,
       "TLS settings: key " + pki.ca_cert + ": "},
      {"client CA without a pair", "", "",
       "TLS settings: http.tls.clientCA is set but http.tls.cert and http.tls.key are not",
       pki.ca_cert},
      {"missing client CA", pki.server_cert, pki.server_key,
       "TLS settings: open " + dir.Path() + "/none.pem: No such file or directory",
       dir.Path() + "/none.pem"},
      {"client CA bundle without a certificate", pki.server_cert, pki.server_key,
       "TLS settings: client CA bundle " + pki.other_key + ": ", pki.other_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig config = BaseConfig();
    config.port = std::to_string(FreeLoopbackPort());
    config.tls_cert = c.cert;
    config.tls_key = c.key;
    config.tls_client_ca = c.client_ca;
    const std::string file = dir.Write("zandrel.yaml", config.Yaml(dir.Path() + "/zandrel.log"));
    ASSERT_FALSE(file.empty());
    // The run is expected to end by itself, so RunZandrel is used and not StartAgent; lines.back()
    // is then the last line printed.
    const RunResult run = RunZandrel({"-c", file}, dir.Path());
    EXPECT_EQ(run.status, 6) << run.out;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.line)) << lines.back();
    EXPECT_EQ(run.err, lines.back() + "\n") << "the fatal line on standard error too";
    // The listen line must be absent, which shows that the settings were refused before the agent
    // announced itself to clients. The check after it wants no private key text in the output.
    EXPECT_EQ(run.out.find("进入listen"), std::string::npos);
    EXPECT_EQ(run.out.find("PRIVATE KEY"), std::string::npos);
  }
}

// With http.tls.clientCA the listener serves only clients that present a
// valid certificate of that CA, and the trace and the access line name its
// subject, in either line format.
TEST(ClientCertificates, RequiredByTheListenerAndNamedInTheLog) {
  TempDir dir;
  TestPki pki;
  ClientPki clients;
  std::string error;
  ASSERT_TRUE(MakeTestPki(dir.Path(), pki, error)) << error;
  ASSERT_TRUE(MakeClientPki(dir.Path(), clients, error)) << error;
  const std::string trace = std::string("\tClient-Certificate: ") + kClientSubject;
  for (const std::string format : {"", "json"}) {
    SCOPED_TRACE(format.empty() ? "text" : format);
    AgentConfig config = BaseConfig();
    config.tls_cert = pki.server_cert;
    config.tls_key = pki.server_key;
    config.tls_client_ca = pki.ca_cert;
    config.log_format = format;
    auto agent = StartAgent(config);
    ASSERT_NE(agent, nullptr);
    EXPECT_NE(agent->Stdout().find("TLS: HTTPS with certificate " + pki.server_cert +
                                   ", client certificates of " + pki.ca_cert),
              std::string::npos)
        << agent->Stdout();
    const std::string url =
        "https://127.0.0.1:" + std::to_string(agent->Port()) + "/v1/security/authentication/check";
    const HttpsReply accepted =
        HttpsRequest("GET", url, pki.ca_cert, "", {}, clients.cert, clients.key);
    EXPECT_EQ(accepted.status, 200) << accepted.error;
    // Three ways to be refused: no certificate, the stranger's and the expired one. All must end
    // without an HTTP status.
    const std::pair<std::string, std::string> refused[] = {
        {"", ""},
        {clients.stranger_cert, clients.stranger_key},
        {clients.expired_cert, clients.expired_key},
    };
    for (const auto& [cert, key] : refused) {
      SCOPED_TRACE(cert.empty() ? "no certificate" : cert);
      const HttpsReply r = HttpsRequest("GET", url, pki.ca_cert, "", {}, cert, key);
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.error, "");
    }

    if (format.empty()) {
      const std::string log = agent->Log();
      EXPECT_NE(log.find(": " + trace + "\n"), std::string::npos) << log;
      std::vector<std::string> access;
      for (const std::string& line : Lines(log)) {
        if (line.find(": access ") != std::string::npos) access.push_back(line);
      }
      // Four requests were sent, but a refused handshake must write no access line, so exactly one
      // is left.
      ASSERT_EQ(access.size(), 1u) << "only the accepted request reached the agent";
      EXPECT_TRUE(access[0].ends_with(std::string(" subject=\"") + kClientSubject + "\""))
          << access[0];
      continue;
    }
    bool traced = false;
    std::vector<boost::json::object> access;
    for (const boost::json::object& o : JsonLogLines(*agent)) {
      // Access lines are told from others by their route member; the trace is matched by its whole
      // message, tab included.
      if (o.contains("route")) access.push_back(o);
      if (const auto* message = o.if_contains("message")) {
        traced = traced || message->as_string() == trace;
      }
    }
    EXPECT_TRUE(traced);
    ASSERT_EQ(access.size(), 1u) << "only the accepted request reached the agent";
    EXPECT_EQ(access[0].at("client_subject").as_string(), kClientSubject);
  }
}

TEST(ManageListener, GracefulStopEndsTheAgentWithIt) {
  AgentConfig config = BaseConfig();
  const int manage_port = FreeLoopbackPort();
  config.manage_address = "127.0.0.1:" + std::to_string(manage_port);
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  EXPECT_NE(agent->Stdout().find("management listener: http://" + config.manage_address),
            std::string::npos);
  // The plain listener's replies are unchanged by the metrics.
  Reply r = Get(*agent, "/no/such/route");
  EXPECT_EQ(r.Status(), 404);
  EXPECT_EQ(r.body, kNotFoundBody);
  // This success gives the last check its meaning: the port answered before the stop, so a refused
  // connection afterwards shows that it was closed.
  ASSERT_EQ(ManageGet(static_cast<unsigned short>(manage_port), "/healthz/live").Status(), 200);
  ASSERT_TRUE(agent->Signal(SIGTERM));
  EXPECT_EQ(agent->WaitForExit(15s), std::optional<int>(0));
  EXPECT_FALSE(Client(static_cast<unsigned short>(manage_port)).Connected());
}

}  // namespace
}  // namespace zandrel::test
