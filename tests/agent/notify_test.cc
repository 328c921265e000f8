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

TEST(Notify, ReadyOnceListeningThenStoppingOnSigterm) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  NotifySocket manager(dir.Path() + "/notify");
  ASSERT_TRUE(manager.Bound());
  // The agent inherits the test's environment; the variable is only there
  // while it starts.
  ::setenv("NOTIFY_SOCKET", (dir.Path() + "/notify").c_str(), 1);
  auto agent = StartAgent(BaseConfig());
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_NE(agent, nullptr);

  EXPECT_EQ(manager.Receive(), "READY=1");
  // Ready means the port answers.
  EXPECT_EQ(Get(*agent, "/nothing").Status(), 404);

  ASSERT_TRUE(agent->Signal(SIGTERM));
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  EXPECT_EQ(agent->WaitForExit(std::chrono::seconds(kStopBound)), std::optional<int>(0));
}

// A reload is announced: RELOADING=1 with the monotonic clock's time, then
// READY=1 once it ended, whether the file applied or was refused.
TEST(Notify, ReloadingThenReadyOnSighup) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  NotifySocket manager(dir.Path() + "/notify");
  ASSERT_TRUE(manager.Bound());
  ::setenv("NOTIFY_SOCKET", (dir.Path() + "/notify").c_str(), 1);
  auto agent = StartAgent(BaseConfig());
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(manager.Receive(), "READY=1");

  const std::string file = agent->Dir() + "/zandrel.yaml";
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
    ASSERT_TRUE(agent->Signal(SIGHUP));
    const std::string reloading = manager.Receive();
    ASSERT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
    const unsigned long long usec =
        std::strtoull(reloading.c_str() + reloading.find('=', 12) + 1, nullptr, 10);
    EXPECT_GE(usec, static_cast<unsigned long long>(before.tv_sec) * 1'000'000ULL);
    EXPECT_EQ(manager.Receive(), "READY=1");
  }
  EXPECT_EQ(Get(*agent, "/nothing").Status(), 404);
}

}  // namespace
}  // namespace zandrel::test
