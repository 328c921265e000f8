// The credential post: the check route posting the configured credentials to
// the agent's own "/test" route, to a port where nothing listens and to a
// small platform stand-in in this process.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/agent_env.h"
#include "platform/http/server.h"

namespace zandrel::test {
namespace {

constexpr const char* kCheckPath = "/v1/security/authentication/check";

// A stand-in for the platform: answers every request with 500 and a body, and
// keeps what was posted to it. Serves on its own threads until destroyed.
class Platform {
 public:
  Platform()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
          }
          w.WriteHeader(500);
          w.Write("platform failure text");
        }) {
    listen_error_ = server_.Listen("127.0.0.1:");
    if (listen_error_.empty()) server_.Start();
  }
  const std::string& ListenError() const { return listen_error_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/4a/auth"; }
  std::vector<http::Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<http::Request> requests_;
  std::string listen_error_;
  http::Server server_;  // last: stopped before the members its handler uses
};

// Asks the agent to post and returns what its standard output gained.
std::string Check(const Agent& agent) {
  const std::size_t from = agent.Stdout().size();
  Reply r = Get(agent, kCheckPath);
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("content-length"), "0");
  return agent.Stdout().substr(from);
}

TEST(CredentialPost, ToTheAgentsOwnTestRoute) {
  AgentConfig config = BaseConfig();
  config.port = std::to_string(FreeLoopbackPort());
  config.to4a_url = "http://127.0.0.1:" + config.port + "/test";
  config.to4a_user = "agent-user";
  config.to4a_value = "own-secret-V1";
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(Check(*agent), "");
  // The post went through the whole way: the trace shows the "/test" request.
  EXPECT_NE(ReadFile(agent->LogFile()).find("\tRequestUri: /test\n"), std::string::npos);
  EXPECT_EQ(agent->AllOutput().find(config.to4a_value), std::string::npos);
}

TEST(CredentialPost, NothingListening) {
  AgentConfig config = BaseConfig();
  config.to4a_url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/4a";
  config.to4a_user = "agent-user";
  config.to4a_value = "refused-secret-V2";
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  const std::string gained = Check(*agent);
  EXPECT_TRUE(gained.starts_with("22222 ")) << gained;
  EXPECT_EQ(Lines(gained).size(), 1u) << gained;
  EXPECT_EQ(agent->AllOutput().find(config.to4a_value), std::string::npos);
}

TEST(CredentialPost, PlatformAnswering500GetsTheExactBody) {
  Platform platform;
  ASSERT_EQ(platform.ListenError(), "");
  AgentConfig config = BaseConfig();
  config.to4a_url = platform.Url();
  config.to4a_user = "agent \"user\"";
  config.to4a_value = "a&b<c>d-V3";
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(Check(*agent), "");

  const std::vector<http::Request> seen = platform.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/4a/auth");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(seen[0].body, R"({"userName":"agent \"user\"","value":"a\u0026b\u003cc\u003ed-V3"})");
  EXPECT_EQ(agent->AllOutput().find(config.to4a_value), std::string::npos);
}

TEST(CredentialPost, TestRouteWithMalformedBody) {
  auto agent = StartAgent(BaseConfig());
  ASSERT_NE(agent, nullptr);
  struct Case {
    std::string body, lines;
  };
  const Case cases[] = {
      {R"({"userName":"u","value":"v"})", ""},
      {R"({"userName":"u"})", ""},
      {"{userName", "Unmarshal err, "},
      {"", "Unmarshal err, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t from = agent->Stdout().size();
    Reply r = Post(*agent, "/test", c.body);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "");
    const std::string gained = agent->Stdout().substr(from);
    EXPECT_TRUE(gained.starts_with(c.lines)) << gained;
    EXPECT_EQ(Lines(gained).size(), c.lines.empty() ? 0u : 1u) << gained;
  }
}

}  // namespace
}  // namespace zandrel::test
