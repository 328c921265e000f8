/*
 * Runs real agents against one shared MariaDB server and lets tests call them and inspect the
 * output, audit rows and log they leave behind. A suite calls StartLoggedIn once, which starts an
 * agent and logs in; SetUp then checks both before each test, Call sends requests with the stored
 * token, and StopLoggedIn ends the agent. The agent and token are static, so a suite's tests share
 * them, along with the database, and must keep their data apart.
 */
#include "agent/agent_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace zandrel::test {
namespace {
// Registered during static initialization, so the environment exists before the first test is set
// up. GoogleTest owns and deletes the object.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SharedMariaDbEnvironment);
}  // namespace

std::shared_ptr<mysql::Pool> TestPool() {
  auto pool = mysql::Pool::Open(SharedDb().Settings());
  if (!pool) {
    ADD_FAILURE() << "test pool: " << pool.Err().Text();
    return nullptr;
  }
  return *pool;
}

AgentConfig BaseConfig() {
  AgentConfig config;
  config.db = SharedDb().Settings();
  return config;
}

// A failed start is recorded as a test failure and returns null, so callers must check before
// using the agent.
std::unique_ptr<Agent> StartAgent(const AgentConfig& config, bool wait_for_db) {
  std::string error;
  auto agent = Agent::Start(config, error, wait_for_db);
  if (!agent) ADD_FAILURE() << error;
  return agent;
}

void LoggedInAgentTest::StartLoggedIn(AgentConfig config) {
  config.log_level = "info";
  // The hash must come from the same password that the login below sends.
  config.accounts = {{"platform", HashPassword("suite-pw", "$6$")}};
  agent_ = StartAgent(config).release();
  if (agent_ == nullptr) return;
  Reply login = Post(*agent_, kLoginPath, R"({"userName":"platform","value":"suite-pw"})");
  const std::string head = R"({"X-Subject-Token":")";
  // Skips the 20 characters of `head` and takes the next 36 as the token. Any other reply leaves
  // the token empty, which SetUp turns into a failure of each test.
  token_ = login.body.starts_with(head) ? login.body.substr(head.size(), 36) : "";
}

void LoggedInAgentTest::StopLoggedIn() {
  // Also works after a failed start, since deleting null does nothing.
  delete agent_;
  agent_ = nullptr;
  token_.clear();
}

void LoggedInAgentTest::SetUp() {
  ASSERT_NE(agent_, nullptr);
  ASSERT_EQ(token_.size(), 36u);
  pool_ = TestPool();
  ASSERT_NE(pool_, nullptr);
}

Reply LoggedInAgentTest::Call(const std::string& method, const std::string& target,
                              const std::string& body, std::string* out) {
  // Marks where the output ends before the request, so `out` gets only what was printed since.
  // When two calls overlap, either slice can hold lines of the other.
  const std::size_t from = agent_->Stdout().size();
  Reply r =
      Exchange(agent_->Port(), MakeRequest(method, target, body, TokenHeader()), agent_->Host());
  EXPECT_EQ(r.Status(), 200) << method << " " << target;
  if (!r.body.empty()) {
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << method << " " << target;
  }
  if (out != nullptr) *out = agent_->Stdout().substr(from);
  return r;
}

std::vector<AuditRow> AuditRows(const std::string& sub_user) {
  std::vector<AuditRow> out;
  auto pool = TestPool();
  if (!pool) return out;
  auto rows = pool->Query(
      "select SubUser,App,Sip,AppModule,OpType,OpText,LogTime from 4a_log where SubUser=? order by "
      "id",
      sub_user);
  if (!rows) {
    ADD_FAILURE() << "audit rows: " << rows.Err().Text();
    return out;
  }
  for (const mysql::Row& row : rows->rows) {
    auto text = [&](std::size_t i) { return row.At(i).value_or("<NULL>"); };
    out.push_back({text(0), text(1), text(2), text(3), text(4), text(5), text(6)});
  }
  return out;
}

std::int64_t AuditCount() {
  auto pool = TestPool();
  if (!pool) return -1;
  auto row = pool->QueryRow("select count(*) from 4a_log");
  if (!row || !row->At(0)) {
    ADD_FAILURE() << "audit count unreadable";
    return -1;
  }
  return std::stoll(*row->At(0));
}

Reply Post(const Agent& agent, const std::string& target, const std::string& body,
           const std::string& extra_headers) {
  return Exchange(agent.Port(), MakeRequest("POST", target, body, extra_headers), agent.Host());
}

Reply Get(const Agent& agent, const std::string& target) {
  return Exchange(agent.Port(), MakeRequest("GET", target), agent.Host());
}

FrozenDb::FrozenDb() {
  pid_ = std::atol(ReadFile(SharedDb().Dir() + "/mysqld.pid").c_str());
  // A pid of 0 would signal the test's own process group, hence the check before kill().
  frozen_ = pid_ > 0 && ::kill(static_cast<pid_t>(pid_), SIGSTOP) == 0;
  // The stop reaches the server's threads a moment after kill() returns: a
  // statement sent in between could still be answered. Wait until the
  // process shows as stopped ("T" in /proc/<pid>/stat).
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  // Waits at most 200 times 5 ms, about a second, then goes on.
  for (int i = 0; frozen_ && i < 200; ++i) {
    const std::string text = ReadFile(stat);
    // The process name stands in parentheses and may itself contain one, so the last is searched:
    // in "123 (mysqld) T" it is at 11 and the state at 13.
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') break;
    ::usleep(5000);
  }
}

FrozenDb::~FrozenDb() {
  // Without this the shared server would stay stopped for the tests that follow.
  if (frozen_) ::kill(static_cast<pid_t>(pid_), SIGCONT);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A newline ends a line rather than starting another: "a\n\nb\n" gives "a", "" and "b", and
  // empty text gives no lines.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<boost::json::object> JsonLogLines(const Agent& agent) {
  static const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{2}:\d{2})");
  static const std::regex source(R"([^ /:]+\.(?:cc|h):\d+)");
  const std::vector<std::string> lines = Lines(agent.Log());
  std::vector<boost::json::object> out;
  for (const std::string& line : lines) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "log line is no JSON object: " << line;
      continue;
    }
    boost::json::object& o = v.as_object();
    const auto text = [&o](const char* key) {
      const boost::json::value* value = o.if_contains(key);
      return value != nullptr && value->is_string() ? std::string(value->as_string())
                                                    : std::string("<none>");
    };
    EXPECT_TRUE(std::regex_match(text("time"), time)) << line;
    EXPECT_TRUE(std::regex_match(text("level"), std::regex("trace|debug|info|warn|error|fatal")))
        << line;
    EXPECT_TRUE(std::regex_match(text("source"), source)) << line;
    out.push_back(std::move(o));
  }
  // A shipper's parser takes the file as well: jq prints one compact line per
  // object it read.
  const std::string command = "jq -c . '" + agent.LogFile() + "' 2>&1";
  std::string printed;
  if (FILE* jq = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, jq)) > 0;) printed.append(buf, n);
    EXPECT_EQ(::pclose(jq), 0) << command << ": " << printed;
  } else {
    ADD_FAILURE() << "cannot run " << command;
  }
  // jq reads the file after `lines` was taken, so the agent must not be logging meanwhile or the
  // counts differ.
  EXPECT_EQ(Lines(printed).size(), lines.size()) << printed;
  return out;
}

}  // namespace zandrel::test
