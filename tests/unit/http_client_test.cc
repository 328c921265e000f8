// The outbound HTTP client: which scheme and host it reads from a URL, and
// what a JSON post to a stand-in server on loopback gives back.
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/http/server.h"
#include "support/mariadb.h"

namespace zandrel::http {
namespace {

TEST(SplitUrl, SchemeAndHost) {
  struct Case {
    std::string url, scheme, host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8090/test", "http", "127.0.0.1"},
      {"HTTPS://Platform.Example:443/a?b#c", "https", "platform.example"},
      {"http://user:pw@host.example/x", "http", "host.example"},
      {"http://[::1]:8080/p", "http", "::1"},
      {"http://host.example?q=1", "http", "host.example"},
      // No host: an empty or missing authority.
      {"http:///127.0.0.1:37090/p", "http", ""},
      {"http://", "http", ""},
      {"http://:8080/p", "http", ""},
      {"http://user@/p", "http", ""},
      {"http:127.0.0.1/p", "http", ""},
      {"http:/127.0.0.1/p", "http", ""},
      // No scheme.
      {"", "", ""},
      {"127.0.0.1:8090/test", "", ""},
      {"//host/p", "", ""},
      {"1http://host/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParts parts = SplitUrl(c.url);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
  }
}

// Answers every request with 201 and a fixed body, and keeps what came.
class StandIn : public ::testing::Test {
 protected:
  static constexpr std::string_view kAnswer = "answer-body-0123456789";

  void SetUp() override {
    // The address names no port, so Url() has to ask the server for it. A failed ASSERT here keeps
    // the test body from running.
    ASSERT_TRUE(server_.Listen("127.0.0.1:").Ok());
    server_.Start();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + std::string(path);
  }
  // Returns a copy taken under the lock, since the handler may append while a test is comparing.
  std::vector<Request> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Request> seen_;
  // Declared last and so destroyed first, while the mutex and the vector its handler uses still
  // exist.
  Server server_{[this](ResponseWriter& w, Request& r) {
    {
      // The request is stored before the answer is written, so a client that holds the answer will
      // find its request in Seen().
      std::lock_guard lock(mutex_);
      seen_.push_back(r);
    }
    w.WriteHeader(201);
    w.Write(kAnswer);
  }};
};

TEST_F(StandIn, PostJsonGivesTheAnswer) {
  PostOptions options;
  options.timeout = std::chrono::seconds(10);
  const PostResult result = PostJson(Url("/in?x=1"), R"({"a":1})", options);
  EXPECT_EQ(result.outcome, PostResult::Outcome::kAnswered) << result.error;
  EXPECT_TRUE(result.Answered());
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.body, kAnswer);
  EXPECT_EQ(result.error, "");

  const std::vector<Request> seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/in?x=1");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST_F(StandIn, BodyKeptUpToTheLimit) {
  PostOptions options;
  options.timeout = std::chrono::seconds(10);
  // Six bytes of the 22-byte answer are kept, "answer". Reaching the limit cuts the body but still
  // counts as answered.
  options.body_limit = 6;
  const PostResult result = PostJson(Url("/"), "{}", options);
  EXPECT_TRUE(result.Answered()) << result.error;
  EXPECT_EQ(result.body, kAnswer.substr(0, 6));
}

TEST_F(StandIn, PostsThatSendNothing) {
  const std::string port = std::to_string(test::FreeLoopbackPort());
  struct Case {
    std::string name, url, error;
  };
  const Case cases[] = {
      {"scheme other than http(s)", "ftp" + Url("/p").substr(4), "unsupported protocol scheme"},
      {"no host: the library would take it from the path", "http:///" + Url("/p").substr(7),
       "http: no Host in request URL"},
      {"nothing listening", "http://127.0.0.1:" + port + "/p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostOptions options;
    options.timeout = std::chrono::seconds(10);
    const PostResult result = PostJson(c.url, "{}", options);
    EXPECT_EQ(result.outcome, PostResult::Outcome::kNotSent);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error, c.error);
    }
  }
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace zandrel::http
