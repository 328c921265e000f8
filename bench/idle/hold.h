#pragma once
// What the connection holders share (idle.cc, partial_header.cc): opening a
// loopback connection, and holding the connections for a while.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace zandrel::bench {

inline volatile sig_atomic_t stop = 0;

// A connection to 127.0.0.1:`port`, from the loopback address `source` (in
// host order; 0: the kernel's choice), or -1 (the reason printed).
inline int Connect(int port, std::uint32_t source = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return -1;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if ((source != 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    close(fd);
    return -1;
  }
  return fd;
}

// Holds `fds` open for `seconds` or until SIGTERM, then closes them.
inline void HoldThenClose(const std::vector<int>& fds, int seconds) {
  signal(SIGTERM, [](int) { stop = 1; });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int fd : fds) close(fd);
}

}  // namespace zandrel::bench
