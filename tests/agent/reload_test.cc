// Reloading the settings on SIGHUP, through the running agent: what changes
// takes effect for the next request or handshake, no connection is closed,
// a file the start would refuse changes nothing, and what cannot change
// while serving keeps its running value with a warning.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_env.h"
#include "platform/crypto.h"
#include "support/tls.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

// Each test starts an agent through the ReloadTest fixture, rewrites its settings file, sends
// SIGHUP and then watches from outside: replies on the main port, TLS handshakes, printed lines
// and the counters of the /metrics page. Start has to run first, because it picks the ports and
// fills the fields the other helpers read. The next settings carry over the ports held in config_
// unless the port itself is under test. A true result from Reload means only that the agent
// reported an outcome, so whether the settings were applied or refused has to show in the checks
// after it.
constexpr const char* kServiceConfig = "/scim/v2/ServiceProviderConfig";

// The settings hold the SHA-256 hex digest of each token, while WithBearer sends the token itself.
// The quotes keep a digest that happens to be all digits a YAML string.
std::string ScimSection(const std::vector<std::string>& tokens) {
  std::string y = "scim:\n  bearerTokens:\n";
  for (const std::string& t : tokens) y += "    - \"" + crypto::Sha256Hex(t) + "\"\n";
  return y;
}

std::string WithBearer(const std::string& token) {
  return "Authorization: Bearer " + token + "\r\n";
}

// The value of one sample of a metrics page; -1 when it is not there.
double Sample(const std::string& page, const std::string& series) {
  // The blank after the series name makes the match exact: a series whose name only begins with
  // the wanted text is passed over. Because a missing series gives -1, a check for 0 also proves
  // that the counter is on the page.
  for (const std::string& line : Lines(page)) {
    if (line.starts_with(series + " "))
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return -1;
}

// `text`'s lines that contain `part`.
std::size_t CountLines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The comparison adds 0 or 1, so a line that holds the part twice still counts once.
  for (const std::string& line : Lines(text)) n += line.find(part) != std::string::npos;
  return n;
}

// An agent with a management listener whose settings file a test rewrites
// and reloads.
class ReloadTest : public ::testing::Test {
 protected:
  // Both ports are chosen here, before the start, so that the tests can reach the agent and later
  // write the same ports into the reloaded file.
  void Start(AgentConfig config) {
    manage_port_ = static_cast<unsigned short>(FreeLoopbackPort());
    config.manage_address = "127.0.0.1:" + std::to_string(manage_port_);
    config.port = std::to_string(FreeLoopbackPort());
    // Kept with the ports filled in. A reload from settings without them would count as an attempt
    // to change the port and print a warning.
    config_ = config;
    agent_ = StartAgent(config);
    ASSERT_NE(agent_, nullptr);
  }
  // Writes `config` over the agent's settings file and sends SIGHUP; true
  // once the agent printed the outcome ("... reloaded" or "... not
  // reloaded: ...").
  bool Reload(const AgentConfig& config) { return ReloadText(config.Yaml(agent_->LogFile())); }
  bool ReloadText(const std::string& yaml) {
    // An agent without a directory has no settings file to rewrite, and a failed write must not be
    // followed by a signal, or the agent would read a partial file.
    if (agent_->Dir().empty() || WriteSettings(yaml).empty()) return false;
    // The output length is taken before the signal, so that the outcome of an earlier reload
    // cannot satisfy the wait, and a quick answer to this one is not missed.
    const std::size_t from = agent_->Stdout().size();
    if (!agent_->Signal(SIGHUP)) return false;
    const std::string file = agent_->Dir() + "/zandrel.yaml";
    return PollUntil(
        [&] {
          // Either outcome ends the wait, so a test of a refused file gets its answer as soon as
          // the line appears instead of running into the ten seconds.
          const std::string out = agent_->Stdout();
          return out.find("settings " + file + " reloaded", from) != std::string::npos ||
                 out.find("settings " + file + " not reloaded: ", from) != std::string::npos;
        },
        10s);
  }
  // Writes `yaml` over the agent's settings file; its path, or empty text.
  std::string WriteSettings(const std::string& yaml) {
    const std::string path = agent_->Dir() + "/zandrel.yaml";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return "";
    const bool ok = std::fwrite(yaml.data(), 1, yaml.size(), f) == yaml.size();
    // The file is closed even after a short write, and a failing close counts as a failed write,
    // since buffered text may reach the file only then.
    return std::fclose(f) == 0 && ok ? path : "";
  }
  std::string Metrics() const {
    return Exchange(manage_port_, MakeRequest("GET", "/metrics")).body;
  }
  // Each call makes its own exchange with the agent, so it shows what a new request gets; a test
  // that needs a connection from before the reload holds its own Client.
  int ScimStatus(const std::string& token) const {
    return Exchange(agent_->Port(), MakeRequest("GET", kServiceConfig, {}, WithBearer(token)))
        .Status();
  }

  AgentConfig config_;
  std::unique_ptr<Agent> agent_;
  unsigned short manage_port_ = 0;
};

TEST_F(ReloadTest, KeepAliveConnectionsSeeNoFailureAcrossTwentyReloads) {
  AgentConfig config = BaseConfig();
  config.log_level = "info";
  Start(config);
  constexpr int kConnections = 4;
  std::atomic<bool> stop{false};
  // The clients count rather than assert: a lost connection goes to closed, and an error while
  // connecting or reading, or a wrong status, goes to failed. They are atomic because four threads
  // add to them.
  std::atomic<int> failed{0}, closed{0}, answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] {
      Client c(agent_->Port());
      // The comma expression counts the failure and still yields void, as the lambda's other
      // return does.
      if (!c.Connected()) return ++failed, void();
      while (!stop) {
        c.Send(MakeRequest("GET", "/no/such/route"));
        Reply r;
        if (!c.Read(r)) {
          ++(c.Closed() ? closed : failed);
          return;
        }
        // The route does not exist, so 404 is the right answer here; it shows that the agent
        // parsed the request and replied.
        if (r.Status() != 404) ++failed;
        ++answered;
      }
    });
  }
  // Each reload changes what a reload applies: the limits, the level, the
  // accounts.
  for (int i = 0; i < 20; ++i) {
    AgentConfig next = config;
    // The timeout runs through 5, 6, 7, and the level and accounts alternate, so each file differs
    // from the one before it: round 0 is 5 with info, round 1 is 6 with debug and an account.
    next.header_timeout = 5 + i % 3;
    next.log_level = i % 2 ? "debug" : "info";
    if (i % 2)
      next.accounts = {{"platform-" + std::to_string(i), "$6$salt$" + std::string(86, 'a')}};
    // next comes from the local config, which never received the ports Start chose, so they are
    // copied in; otherwise the check for no "cannot change" warnings at the end would fail.
    next.port = config_.port;
    next.manage_address = config_.manage_address;
    ASSERT_TRUE(Reload(next)) << agent_->Stdout();
    // Leaves time for requests to pass between two reloads.
    std::this_thread::sleep_for(20ms);
  }
  // The threads look at stop only between two requests, so each finishes the reply it is waiting
  // for before join returns.
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(closed, 0);
  // More than four answers over four connections means that at least one connection was used again
  // after its first reply.
  EXPECT_GT(answered, kConnections);
  const std::string page = Metrics();
  EXPECT_EQ(Sample(page, "zandrel_config_reloads_total{result=\"success\"}"), 20) << page;
  EXPECT_EQ(Sample(page, "zandrel_config_reloads_total{result=\"failure\"}"), 0) << page;
  EXPECT_EQ(CountLines(agent_->Stdout(), "cannot change while serving"), 0u) << agent_->Stdout();
}

TEST_F(ReloadTest, ANewCertificateIsServedToTheNextHandshake) {
  TempDir first_dir, second_dir;
  TestPki first, second;
  std::string error;
  ASSERT_TRUE(MakeTestPki(first_dir.Path(), first, error)) << error;
  ASSERT_TRUE(MakeTestPki(second_dir.Path(), second, error)) << error;
  AgentConfig config = BaseConfig();
  config.tls_cert = first.server_cert;
  config.tls_key = first.server_key;
  Start(config);
  const std::string url = "https://127.0.0.1:" + std::to_string(agent_->Port()) + "/no/such";
  EXPECT_EQ(HttpsRequest("GET", url, first.ca_cert).status, 404);
  // Status 0 stands for no HTTP reply: the client trusts only the second CA, so the handshake with
  // the first certificate fails. This shows that the two CAs can be told apart before the reload.
  EXPECT_EQ(HttpsRequest("GET", url, second.ca_cert).status, 0);
  // A connection open before the reload keeps its handshake's certificate
  // and is not closed.
  Client open_before(agent_->Port());
  ASSERT_TRUE(open_before.Connected());

  AgentConfig next = config_;
  next.tls_cert = second.server_cert;
  next.tls_key = second.server_key;
  ASSERT_TRUE(Reload(next));
  EXPECT_NE(agent_->Stdout().find("TLS: HTTPS with certificate " + second.server_cert),
            std::string::npos);
  const HttpsReply now = HttpsRequest("GET", url, second.ca_cert);
  EXPECT_EQ(now.status, 404) << now.error;
  // The old CA no longer verifies the agent, so the new certificate replaced the first one and is
  // not served beside it.
  EXPECT_EQ(HttpsRequest("GET", url, first.ca_cert).status, 0);
  EXPECT_FALSE(open_before.Readable(200ms)) << "the connection open before was not closed";
}

// A client CA bundle set, or taken away, by a reload binds the next
// handshakes.
TEST_F(ReloadTest, AClientCaBundleBindsTheNextHandshakes) {
  TempDir dir;
  TestPki pki;
  ClientPki clients;
  std::string error;
  ASSERT_TRUE(MakeTestPki(dir.Path(), pki, error)) << error;
  ASSERT_TRUE(MakeClientPki(dir.Path(), clients, error)) << error;
  AgentConfig config = BaseConfig();
  config.tls_cert = pki.server_cert;
  config.tls_key = pki.server_key;
  Start(config);
  const std::string url = "https://127.0.0.1:" + std::to_string(agent_->Port()) + "/no/such";
  // The two lambdas differ only in the client certificate, so a difference between their results
  // comes from the client CA setting.
  const auto without = [&] { return HttpsRequest("GET", url, pki.ca_cert).status; };
  const auto with = [&] {
    return HttpsRequest("GET", url, pki.ca_cert, "", {}, clients.cert, clients.key).status;
  };
  EXPECT_EQ(without(), 404);

  AgentConfig required = config_;
  // The client certificate is checked against the same CA that signed the server's, so one bundle
  // serves both directions.
  required.tls_client_ca = pki.ca_cert;
  ASSERT_TRUE(Reload(required));
  EXPECT_EQ(without(), 0) << "a handshake without a certificate is refused";
  EXPECT_EQ(with(), 404);

  AgentConfig plain = config_;
  plain.tls_client_ca.clear();
  ASSERT_TRUE(Reload(plain));
  EXPECT_EQ(without(), 404) << "the bundle taken away, no certificate is asked for";
  // Reload is also true for a refused file, so this confirms that both reloads were applied.
  EXPECT_EQ(agent_->Stdout().find(" not reloaded: "), std::string::npos) << agent_->Stdout();
}

TEST_F(ReloadTest, ARemovedScimTokenIsRefusedAtOnce) {
  AgentConfig config = BaseConfig();
  config.extra_yaml = ScimSection({"token-one", "token-two"});
  Start(config);
  EXPECT_EQ(ScimStatus("token-one"), 200);
  // A keep-alive connection open before the reload.
  Client c(agent_->Port());
  ASSERT_TRUE(c.Connected());
  // The token is accepted once on this connection first. The 401 on the same connection later then
  // shows that the token is checked for each request and not remembered from the first.
  c.Send(MakeRequest("GET", kServiceConfig, {}, WithBearer("token-one")));
  Reply before;
  ASSERT_TRUE(c.Read(before));
  EXPECT_EQ(before.Status(), 200);

  AgentConfig next = config_;
  next.extra_yaml = ScimSection({"token-two"});
  ASSERT_TRUE(Reload(next));
  EXPECT_EQ(ScimStatus("token-one"), 401);
  EXPECT_EQ(ScimStatus("token-two"), 200);
  c.Send(MakeRequest("GET", kServiceConfig, {}, WithBearer("token-one")));
  Reply after;
  ASSERT_TRUE(c.Read(after));
  EXPECT_EQ(after.Status(), 401);
}

TEST_F(ReloadTest, AFileTheStartWouldRefuseChangesNothing) {
  TempDir pki_dir;
  TestPki pki;
  std::string error;
  ASSERT_TRUE(MakeTestPki(pki_dir.Path(), pki, error)) << error;
  AgentConfig config = BaseConfig();
  config.extra_yaml = ScimSection({"token-one"});
  Start(config);
  const std::string file = agent_->Dir() + "/zandrel.yaml";
  // Each case is applied to a fresh copy of the running settings, and line is the start of the
  // message expected after "not reloaded: ".
  struct Case {
    std::string name;
    std::function<void(AgentConfig&)> change;
    std::string line;  // the error line names this
  };
  const Case cases[] = {
      {"text that does not parse", [](AgentConfig& c) { c.extra_yaml += "http: [unclosed\n"; },
       "Unmarshal error: " + file + ": "},
      {"a TLS pair that does not load",
       [&](AgentConfig& c) {
         // Both files are readable, but the key belongs to another certificate, so the pair can be
         // refused only by comparing the two.
         c.tls_cert = pki.server_cert;
         c.tls_key = pki.other_key;
       },
       "TLS settings: key " + pki.other_key + " does not belong to the certificate"},
      {"a value out of its range", [](AgentConfig& c) { c.port = "70000"; },
       file + ": http.ipv4/http.port: the port must be a number from 0 to 65535"},
      {"an unusable password hash",
       [](AgentConfig& c) {
         c.accounts = {{"platform", "plain-text"}};
       },
       file + ": auth.accounts[0].passwordHash: "},
  };
  double stamp = Sample(Metrics(), "zandrel_config_last_reload_success_timestamp_seconds");
  // 1.7e9 seconds after the epoch falls in November 2023, so a stamp left at zero, or missing and
  // read as -1, fails here.
  EXPECT_GT(stamp, 1.7e9) << "set at start";
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig next = config_;
    // Every bad file also carries this good change. Were a file applied in part before its error
    // was found, token-one would get 401 and token-two 200.
    next.extra_yaml = ScimSection({"token-two"});  // would refuse token-one
    c.change(next);
    const std::size_t log_lines = CountLines(agent_->Log(), "not reloaded");
    ASSERT_TRUE(Reload(next));
    ++failures;
    const std::string log = agent_->Log();
    // The log grows over the cases, so the count is compared with the one before the signal: one
    // refusal adds exactly one line.
    EXPECT_EQ(CountLines(log, "not reloaded"), log_lines + 1) << log;
    EXPECT_EQ(CountLines(log, "settings " + file + " not reloaded: " + c.line), 1u) << log;
    EXPECT_EQ(ScimStatus("token-one"), 200);
    EXPECT_EQ(ScimStatus("token-two"), 401);
    const std::string page = Metrics();
    EXPECT_EQ(Sample(page, "zandrel_config_reloads_total{result=\"failure\"}"), failures);
    EXPECT_EQ(Sample(page, "zandrel_config_reloads_total{result=\"success\"}"), 0);
    // The stamp still has its value from the start, since only a successful reload may move it.
    EXPECT_EQ(Sample(page, "zandrel_config_last_reload_success_timestamp_seconds"), stamp);
  }
  // The refused password hash must not be repeated in the error, as it may be a password written
  // in the wrong place.
  EXPECT_EQ(agent_->AllOutput().find("plain-text"), std::string::npos);
  // The file mended, the reload applies.
  AgentConfig mended = config_;
  mended.extra_yaml = ScimSection({"token-two"});
  ASSERT_TRUE(Reload(mended));
  EXPECT_EQ(ScimStatus("token-one"), 401);
  EXPECT_EQ(ScimStatus("token-two"), 200);
  const std::string page = Metrics();
  EXPECT_EQ(Sample(page, "zandrel_config_reloads_total{result=\"success\"}"), 1);
  // Not strictly greater, because a coarse clock can give both moments the same value.
  EXPECT_GE(Sample(page, "zandrel_config_last_reload_success_timestamp_seconds"), stamp);
}

TEST_F(ReloadTest, WhatCannotChangeKeepsItsValueWithOneWarningEach) {
  AgentConfig config = BaseConfig();
  config.extra_yaml = ScimSection({"token-one"});
  Start(config);
  AgentConfig next = config_;
  next.port = std::to_string(FreeLoopbackPort());
  next.db.database = "another_database";
  next.db.password = "another-secret-password";
  next.extra_yaml = ScimSection({"token-two"});  // applies beside them
  // Only what is printed from here on is counted, which leaves out the lines of the start.
  const std::size_t from = agent_->Stdout().size();
  ASSERT_TRUE(Reload(next));
  const std::string out = agent_->Stdout().substr(from);
  for (const char* key : {"http.port", "db.dbname", "db.dbpwd"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(CountLines(out, std::string(": ") + key + " cannot change while serving"), 1u) << out;
  }
  // Three in total, together with one for each key above, means that no other setting drew a
  // warning; the changed SCIM token in particular did not.
  EXPECT_EQ(CountLines(out, "cannot change while serving"), 3u) << out;
  // The warning names the key db.dbpwd but must not print its new value.
  EXPECT_EQ(out.find("another-secret-password"), std::string::npos);
  // Still served on the old port, with the database of the start; the
  // reloadable part applied.
  EXPECT_EQ(ScimStatus("token-one"), 401);
  EXPECT_EQ(ScimStatus("token-two"), 200);
  EXPECT_EQ(Exchange(manage_port_, MakeRequest("GET", "/healthz/ready")).Status(), 200);
}

TEST_F(ReloadTest, NewLimitsBindTheNextConnection) {
  AgentConfig config = BaseConfig();
  // A long limit, so that the unfinished header sent below does not run out by itself during the
  // test.
  config.header_timeout = 60;
  Start(config);
  Client before(agent_->Port());
  ASSERT_TRUE(before.Connected());
  // A first request answered: the agent holds the connection.
  before.Send("GET /no/such HTTP/1.1\r\nHost: agent\r\n\r\n");
  Reply first;
  ASSERT_TRUE(before.Read(first));
  ASSERT_EQ(first.Status(), 404);
  before.Send("GET / HTTP/1.1\r\n");  // a header that never ends
  AgentConfig next = config_;
  next.header_timeout = 1;
  ASSERT_TRUE(Reload(next));
  EXPECT_FALSE(before.Readable(100ms)) << "the reload closed a connection";
  Client after(agent_->Port());
  ASSERT_TRUE(after.Connected());
  after.Send("GET / HTTP/1.1\r\n");
  // The new connection is closed by the new header limit.
  EXPECT_TRUE(after.Readable(20s));
  EXPECT_TRUE(after.Closed());
}

}  // namespace
}  // namespace zandrel::test
