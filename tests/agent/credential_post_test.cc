// The credential post: the check route posting the configured credentials to
// the agent's own "/test" route, to a port where nothing listens and to a
// small platform stand-in in this process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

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
    if (auto listening = server_.Listen("127.0.0.1:"); listening) {
      server_.Start();
    } else {
      listen_error_ = listening.Err().Text();
    }
  }
  const std::string& ListenError() const { return listen_error_; }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/4a/auth";
  }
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

// A stand-in on a raw socket: counts connections and answers each, after the
// request's header, with `reply` as given, then closes. Serves until
// destroyed; every wait is bounded.
class RawPlatform {
 public:
  explicit RawPlatform(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPlatform() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  unsigned short Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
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
  EXPECT_NE(agent->Log().find("\tRequestUri: /test\n"), std::string::npos);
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

TEST(CredentialPost, UrlWithoutAHostSendsNothing) {
  RawPlatform platform("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(platform.Port(), 0);
  const std::string port = std::to_string(platform.Port());
  struct Case {
    std::string url, line;
  };
  const Case cases[] = {
      // A client would take the host from the path; the URL names none.
      {"http:///127.0.0.1:" + port + "/p", "22222 http: no Host in request URL\n"},
      {"http://", "22222 http: no Host in request URL\n"},
      {"http:127.0.0.1:" + port + "/p", "22222 http: no Host in request URL\n"},
      {"ftp://127.0.0.1:" + port + "/p", "22222 unsupported protocol scheme\n"},
      {"", "22222 unsupported protocol scheme\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    AgentConfig config = BaseConfig();
    config.to4a_url = c.url;
    config.to4a_user = "agent-user";
    config.to4a_value = "no-host-secret-V5";
    auto agent = StartAgent(config);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(Check(*agent), c.line);
    EXPECT_EQ(agent->AllOutput().find(config.to4a_value), std::string::npos);
  }
  EXPECT_EQ(platform.Connections(), 0);
}

TEST(CredentialPost, FailedExchangePrintsOneLine) {
  // Answers with a status line and a length it does not keep.
  RawPlatform broken("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  ASSERT_NE(broken.Port(), 0);
  struct Case {
    std::string name, url, prefix;
  };
  const Case cases[] = {
      {"nothing listening", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/4a",
       "22222 "},
      {"reply broken off after its header",
       "http://127.0.0.1:" + std::to_string(broken.Port()) + "/4a", "33333 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig config = BaseConfig();
    config.to4a_url = c.url;
    config.to4a_user = "agent-user";
    config.to4a_value = "failed-secret-V2";
    auto agent = StartAgent(config);
    ASSERT_NE(agent, nullptr);
    const std::string gained = Check(*agent);
    EXPECT_TRUE(gained.starts_with(c.prefix)) << gained;
    EXPECT_EQ(Lines(gained).size(), 1u) << gained;
    EXPECT_EQ(agent->AllOutput().find(config.to4a_value), std::string::npos);
  }
  EXPECT_EQ(broken.Connections(), 1);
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
