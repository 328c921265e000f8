// What the running agent writes into its log file: the request trace and the
// router's reply lines at each level, and the link to the dated file.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "agent/agent_env.h"
#include "support/scoped_tz.h"

namespace zandrel::test {
namespace {

// One log line taken apart: its level word and its message.
struct LogLine {
  std::string level;
  std::string message;
};

// The lines of the agent's log file; a line that does not have the layout
// "[vorn:zandrel] [level] YYYY/MM/DD HH:MM:SS.uuuuuu source.cc:N: message"
// fails the test.
std::vector<LogLine> ReadLog(const Agent& agent) {
  static const std::regex layout(
      R"(^\[vorn:zandrel\] \[(trace|debug|info |warn |error|fatal)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [^ /:]+\.(?:cc|h):\d+: (.*)$)");
  std::vector<LogLine> out;
  for (const std::string& line : Lines(agent.Log())) {
    std::smatch m;
    if (!std::regex_match(line, m, layout)) {
      ADD_FAILURE() << "log line out of layout: " << line;
      continue;
    }
    out.push_back({m[1].str(), m[2].str()});
  }
  return out;
}

// The messages after the two start-up banner lines.
std::vector<LogLine> AfterBanner(const Agent& agent) {
  std::vector<LogLine> lines = ReadLog(agent);
  EXPECT_GE(lines.size(), 2u);
  if (lines.size() < 2) return {};
  EXPECT_EQ(lines[0].message,
            "========================= VORN zandrel startup =========================");
  EXPECT_TRUE(lines[1].message.starts_with("VORN zandrel version: ")) << lines[1].message;
  return {lines.begin() + 2, lines.end()};
}

bool IsAccessLine(const LogLine& l) { return l.message.starts_with("access "); }

// The lines after the banner but the access lines.
std::vector<LogLine> TraceLines(const Agent& agent) {
  std::vector<LogLine> lines = AfterBanner(agent);
  std::erase_if(lines, IsAccessLine);
  return lines;
}

// The messages of the access lines, each checked for its level.
std::vector<std::string> AccessLines(const Agent& agent) {
  std::vector<std::string> out;
  for (const LogLine& l : ReadLog(agent)) {
    if (!IsAccessLine(l)) continue;
    EXPECT_EQ(l.level, "info ") << l.message;
    out.push_back(l.message);
  }
  return out;
}

class LogFileTest : public ::testing::Test {
 protected:
  // An agent at `level` with a platform account, and a token from it.
  void StartAt(const std::string& level) {
    AgentConfig config = BaseConfig();
    config.log_level = level;
    config.accounts = {{"platform", HashPassword(kPassword, "$6$")}};
    agent_ = StartAgent(config);
    ASSERT_NE(agent_, nullptr);
  }

  // A routed request with a chunked body and the token header in lower case.
  Reply TracedRequest(const std::string& token) {
    return Exchange(
        agent_->Port(),
        "POST /test?x=%20y HTTP/1.1\r\nHost: agent.example:80\r\nUser-Agent: probe/1.0\r\n"
        "Content-Type: application/json\r\naccesstoken: " +
            token +
            "\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\n{\"use\r\nb\r\nrName\":\"a\"}\r\n0\r\n\r\n",
        agent_->Host());
  }

  std::string Login() {
    Reply r = Post(*agent_, kLoginPath,
                   R"({"userName":"platform","value":")" + std::string(kPassword) + "\"}");
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.body.size(), 58u) << r.body;
    return r.body.size() == 58 ? r.body.substr(20, 36) : "";
  }

  static constexpr const char* kPassword = "log-test-pw";
  std::unique_ptr<Agent> agent_;
};

TEST_F(LogFileTest, TraceLevelUnknownPathWritesOnlyTheReplyLines) {
  StartAt("trace");
  Reply r = Get(*agent_, "/nothing");
  ASSERT_EQ(r.Status(), 404);
  const std::vector<LogLine> lines = TraceLines(*agent_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "payload:  {{1 The requested URI does not exist}}");
  EXPECT_EQ(lines[1].message, "Response Code: 404");
  EXPECT_EQ(lines[2].message, "Response Body: " + r.body);
  for (const LogLine& l : lines) EXPECT_EQ(l.level, "trace");
}

TEST_F(LogFileTest, TraceLevelRoutedRequestWritesTheTraceBlock) {
  StartAt("trace");
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  const std::size_t before = TraceLines(*agent_).size();
  Reply r = TracedRequest(token);
  ASSERT_EQ(r.Status(), 200);
  EXPECT_EQ(r.body, "");

  std::vector<LogLine> lines = TraceLines(*agent_);
  ASSERT_EQ(lines.size(), before + 11);
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
  EXPECT_EQ(lines[0].message, "Http Trace Info:");
  EXPECT_TRUE(std::regex_match(lines[1].message, std::regex(R"(\tFrom Host: 127\.0\.0\.1:\d+)")))
      << lines[1].message;
  EXPECT_EQ(lines[2].message, "\tTo Host: agent.example:80");
  EXPECT_EQ(lines[3].message, "\tRequestUri: /test?x=%20y");
  EXPECT_EQ(lines[4].message, "\tMethod: POST");
  EXPECT_EQ(lines[5].message, "\tProto: HTTP/1.1");
  EXPECT_EQ(lines[6].message, "\tContentLength: -1");
  EXPECT_EQ(lines[7].message, "\tUser-Agent: probe/1.0");
  EXPECT_EQ(lines[8].message, "\tContent-Type: application/json");
  EXPECT_TRUE(std::regex_match(lines[9].message, std::regex(R"(\tAccessToken: \*+)")))
      << lines[9].message;
  EXPECT_EQ(lines[10].message, "Trace End=====");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].level, i == 3 ? "debug" : "trace");
  }
  EXPECT_EQ(agent_->AllOutput().find(token), std::string::npos);
  EXPECT_EQ(agent_->AllOutput().find(kPassword), std::string::npos);
}

TEST_F(LogFileTest, TraceLevelWithoutHeadersWritesEmptyValues) {
  StartAt("trace");
  Reply r =
      Exchange(agent_->Port(), "GET /v1/security/authentication/check HTTP/1.1\r\nHost: h\r\n\r\n",
               agent_->Host());
  ASSERT_EQ(r.Status(), 200);
  std::vector<LogLine> lines = TraceLines(*agent_);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[6].message, "\tContentLength: 0");
  EXPECT_EQ(lines[7].message, "\tUser-Agent: ");
  EXPECT_EQ(lines[8].message, "\tContent-Type: ");
  EXPECT_EQ(lines[9].message, "\tAccessToken: ");
}

TEST_F(LogFileTest, DebugLevelWritesOnlyTheRequestUri) {
  StartAt("debug");
  ASSERT_EQ(Get(*agent_, "/nothing").Status(), 404);
  ASSERT_EQ(TracedRequest("some-token").Status(), 200);
  const std::vector<LogLine> lines = TraceLines(*agent_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "debug");
  EXPECT_EQ(lines[0].message, "\tRequestUri: /test?x=%20y");
}

// At info the file holds the banner and one access line per reply: time
// with its UTC offset, client, method, route pattern, status, bytes, µs and
// the request id the reply carried.
TEST_F(LogFileTest, InfoLevelWritesTheBannerAndAnAccessLinePerReply) {
  StartAt("info");
  const Reply missing = Get(*agent_, "/nothing");
  ASSERT_EQ(missing.Status(), 404);
  const std::string token = Login();
  const Reply traced = TracedRequest(token);
  ASSERT_EQ(traced.Status(), 200);
  const Reply own = Exchange(agent_->Port(),
                             "GET /api/rest/aaaa/v1/security/users/u1 HTTP/1.1\r\nHost: h\r\n"
                             "X-Request-Id: probe-7.A_b\r\n\r\n",
                             agent_->Host());
  ASSERT_EQ(own.Status(), 401);
  EXPECT_EQ(own.Header("x-request-id"), "probe-7.A_b");

  const std::vector<LogLine> lines = ReadLog(*agent_);
  ASSERT_EQ(lines.size(), 2u + 4u);
  for (const LogLine& l : lines) EXPECT_EQ(l.level, "info ") << l.message;
  const std::vector<std::string> access = AccessLines(*agent_);
  ASSERT_EQ(access.size(), 4u);
  const std::string stamp = R"(^access \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{2}:\d{2} )";
  const std::string client = R"(127\.0\.0\.1 )";
  const std::string made_id = "[0-9a-f]{8}-[0-9a-f]+";
  struct Case {
    std::string what, pattern, id;
  };
  const Case cases[] = {
      {"unknown path", "GET - 404", missing.Header("x-request-id")},
      {"login", "POST " + std::string(kLoginPath) + " 200", ""},
      {"routed request", "POST /test 200", traced.Header("x-request-id")},
      {"refused, client's id", "GET /api/rest/aaaa/v1/security/users/\\{id\\} 401", "probe-7.A_b"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string id = cases[i].id.empty()
                               ? made_id
                               : std::regex_replace(cases[i].id, std::regex(R"([.])"), R"(\.)");
    EXPECT_TRUE(std::regex_match(
        access[i], std::regex(stamp + client + cases[i].pattern + R"( \d+B \d+us id=)" + id + "$")))
        << access[i];
  }
  EXPECT_TRUE(std::regex_match(missing.Header("x-request-id"), std::regex(made_id)));
  // The bytes are the whole reply's: more than the body.
  std::smatch bytes;
  ASSERT_TRUE(std::regex_search(access[0], bytes, std::regex(R"( (\d+)B )")));
  EXPECT_GT(std::stoul(bytes[1].str()), missing.body.size() + 100);
}

// With logger.format: json every line of the file is one JSON object: the
// banner and trace lines carry their message as it was, the access lines
// their values as keys.
TEST_F(LogFileTest, JsonLinesAreObjectsAShipperReads) {
  AgentConfig config = BaseConfig();
  config.log_level = "trace";
  config.log_format = "json";
  config.accounts = {{"platform", HashPassword(kPassword, "$6$")}};
  agent_ = StartAgent(config);
  ASSERT_NE(agent_, nullptr);
  ASSERT_FALSE(Login().empty());
  const std::string agent_name = "q\"b\\s \xc3\xa9";  // a quote, a backslash, UTF-8
  const Reply checked = Exchange(agent_->Port(),
                                 "GET /v1/security/authentication/check HTTP/1.1\r\nHost: h\r\n"
                                 "User-Agent: " +
                                     agent_name + "\r\n\r\n",
                                 agent_->Host());
  ASSERT_EQ(checked.Status(), 200);
  const Reply missing = Get(*agent_, "/nothing");
  ASSERT_EQ(missing.Status(), 404);

  const std::vector<boost::json::object> lines = JsonLogLines(*agent_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("message").as_string(),
            "========================= VORN zandrel startup =========================");
  std::vector<boost::json::object> access;
  bool user_agent = false;
  for (const boost::json::object& o : lines) {
    if (o.contains("route")) {
      access.push_back(o);
      continue;
    }
    EXPECT_EQ(o.size(), 4u) << boost::json::serialize(o);
    user_agent = user_agent || o.at("message").as_string() == "\tUser-Agent: " + agent_name;
  }
  EXPECT_TRUE(user_agent) << "the trace line with the client's User-Agent, as it was sent";
  ASSERT_EQ(access.size(), 3u);
  struct Case {
    const char* method;
    std::string route;
    std::int64_t status;
  };
  const Case cases[] = {
      {"POST", kLoginPath, 200},
      {"GET", "/v1/security/authentication/check", 200},
      {"GET", "-", 404},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const boost::json::object& o = access[i];
    SCOPED_TRACE(boost::json::serialize(o));
    EXPECT_EQ(o.size(), 10u) << "time, level, source and seven values, no message";
    EXPECT_EQ(o.at("level").as_string(), "info");
    EXPECT_EQ(o.at("client").as_string(), "127.0.0.1");
    EXPECT_EQ(o.at("method").as_string(), cases[i].method);
    EXPECT_EQ(o.at("route").as_string(), cases[i].route);
    EXPECT_EQ(o.at("status").as_int64(), cases[i].status);
    EXPECT_GT(o.at("bytes").as_int64(), 100);
    EXPECT_GE(o.at("duration_us").as_int64(), 0);
    EXPECT_FALSE(o.at("request_id").as_string().empty());
  }
  EXPECT_EQ(access[2].at("request_id").as_string(), missing.Header("x-request-id"));
  EXPECT_NE(agent_->Stdout().find(", format=json"), std::string::npos) << agent_->Stdout();
}

TEST_F(LogFileTest, AccessLinesOff) {
  AgentConfig config = BaseConfig();
  config.log_level = "trace";
  config.log_access = false;
  agent_ = StartAgent(config);
  ASSERT_NE(agent_, nullptr);
  ASSERT_EQ(Get(*agent_, "/nothing").Status(), 404);
  EXPECT_TRUE(AccessLines(*agent_).empty());
  // The trace lines stay.
  EXPECT_EQ(TraceLines(*agent_).size(), 3u);
}

// The current file is named by the local date.
std::string DatedName(const std::string& base, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char digits[16];
  std::strftime(digits, sizeof digits, "%Y%m%d", &tm);
  return base + "-" + digits;
}

TEST_F(LogFileTest, LinkPointsAtTheDatedFile) {
  const std::time_t before = std::time(nullptr);
  StartAt("info");
  const std::time_t after = std::time(nullptr);
  namespace fs = std::filesystem;
  (void)agent_->Log();  // the banner lines reach the file
  const fs::path link = agent_->LogFile();
  ASSERT_TRUE(fs::is_symlink(link));
  const fs::path target = fs::canonical(link);
  // Midnight may pass during start-up: either day's name is right then.
  const std::string want_before = fs::weakly_canonical(DatedName(link.string(), before)).string();
  const std::string want_after = fs::weakly_canonical(DatedName(link.string(), after)).string();
  EXPECT_TRUE(target.string() == want_before || target.string() == want_after) << target;
  EXPECT_TRUE(fs::is_regular_file(target));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(link.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u) << ::testing::PrintToString(names);  // the link and one dated file
}

// Far east and far west of UTC, the dated file holds the lines stamped with
// its own date (the agent inherits the time zone of the test).
TEST_F(LogFileTest, FileDateIsTheDateOfItsLinesStamps) {
  for (const char* tz : {"LINT-14", "ABC+11"}) {
    SCOPED_TRACE(tz);
    ScopedTz zone(tz);
    StartAt("info");
    namespace fs = std::filesystem;
    const std::string text = agent_->Log();
    const std::string target = fs::canonical(agent_->LogFile()).filename().string();
    const std::string date = target.substr(target.size() - 8);  // YYYYMMDD
    const std::regex stamp(R"(\] (\d{4})/(\d{2})/(\d{2}) )");
    int lines = 0;
    for (const std::string& line : Lines(text)) {
      if (line.empty()) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
      EXPECT_EQ(m[1].str() + m[2].str() + m[3].str(), date) << line;
      ++lines;
    }
    EXPECT_GE(lines, 2) << "the start-up banner";
    agent_.reset();
  }
}

}  // namespace
}  // namespace zandrel::test
