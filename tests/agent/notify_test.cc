// Start-up and stop notices to the service manager: the agent started with
// NOTIFY_SOCKET sends READY=1 once it listens and STOPPING=1 when the
// graceful stop begins, to a datagram socket the test holds.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

// A bound unix datagram socket, standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
    path.copy(addr.sun_path, path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval bound{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Bound() const { return fd_ >= 0; }
  // The next message, or empty text when none came within 10 s.
  std::string Receive() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// An agent started with NOTIFY_SOCKET naming a socket the test holds, its
// READY=1 received.
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    manager_ = std::make_unique<NotifySocket>(dir_.Path() + "/notify");
    ASSERT_TRUE(manager_->Bound());
    // The agent inherits the test's environment; the variable is only there
    // while it starts.
    ::setenv("NOTIFY_SOCKET", (dir_.Path() + "/notify").c_str(), 1);
    agent_ = StartAgent(BaseConfig());
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_NE(agent_, nullptr);
    ASSERT_EQ(manager_->Receive(), "READY=1");
  }

  TempDir dir_;
  std::unique_ptr<NotifySocket> manager_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(Notify, ReadyOnceListeningThenStoppingOnSigterm) {
  // Ready means the port answers.
  EXPECT_EQ(Get(*agent_, "/nothing").Status(), 404);

  ASSERT_TRUE(agent_->Signal(SIGTERM));
  EXPECT_EQ(manager_->Receive(), "STOPPING=1");
  EXPECT_EQ(agent_->WaitForExit(std::chrono::seconds(kStopBound)), std::optional<int>(0));
}

// A reload is announced: RELOADING=1 with the monotonic clock's time, then
// READY=1 once it ended, whether the file applied or was refused.
TEST_F(Notify, ReloadingThenReadyOnSighup) {
  const std::string file = agent_->Dir() + "/zandrel.yaml";
  const std::string good = ReadFile(file);
  ASSERT_FALSE(good.empty());
  for (const std::string& text : {good, std::string("http: [unclosed\n")}) {
    SCOPED_TRACE(text.substr(0, 20));
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    timespec before{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    ASSERT_TRUE(agent_->Signal(SIGHUP));
    const std::string reloading = manager_->Receive();
    ASSERT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
    const unsigned long long usec =
        std::strtoull(reloading.c_str() + reloading.find('=', 12) + 1, nullptr, 10);
    EXPECT_GE(usec, static_cast<unsigned long long>(before.tv_sec) * 1'000'000ULL);
    EXPECT_EQ(manager_->Receive(), "READY=1");
  }
  EXPECT_EQ(Get(*agent_, "/nothing").Status(), 404);
}

}  // namespace
}  // namespace zandrel::test
