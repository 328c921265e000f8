#pragma once
// A TCP proxy on loopback for tests that come between a client and a server
// (the database): every connection accepted is forwarded to `target_port` on
// loopback, one thread per direction, until either side closes or the proxy
// is destroyed.
#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace zandrel::test {

class LoopbackProxy {
 public:
  // Sees each chunk a client sends before it is passed on, on that
  // connection's thread (it may block, e.g. to stop the server first), and
  // says whether to pass it on (false: it is swallowed).
  using ClientHook = std::function<bool(std::string_view)>;

  // Port() is 0 when the listener could not be made.
  explicit LoopbackProxy(int target_port, ClientHook on_client = {});
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;
  ~LoopbackProxy();

  int Port() const { return port_; }
  int Accepted() const { return accepted_; }  // connections accepted so far

 private:
  void AcceptLoop();
  void Pump(int from, int to, bool from_client);

  int target_port_;
  ClientHook on_client_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;  // the accept loop first
};

}  // namespace zandrel::test
