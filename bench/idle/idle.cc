// Holds idle keep-alive connections open for bench/run's memory case:
//
//   zandrel_idle PORT COUNT SECONDS [PATH]
//
// Opens COUNT connections to 127.0.0.1:PORT, sends one keep-alive GET of PATH
// (default "/bench-idle") on each and reads its reply, then holds them all
// open and silent for SECONDS (or until SIGTERM) before closing them. Prints
// "open=N answered=N" once all are open and answered.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hold.h"

namespace {

// Reads until the end of a reply header and its Content-Length body.
bool ReadReply(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) return false;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, n);
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    const auto cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < end)
      length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    if (in.size() >= end + 4 + length) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zandrel_idle PORT COUNT SECONDS [PATH]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const std::string path = argc > 4 ? argv[4] : "/bench-idle";
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  std::vector<int> fds;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = zandrel::bench::Connect(port);
    if (fd < 0) break;
    fds.push_back(fd);
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
        ReadReply(fd))
      ++answered;
  }
  std::printf("open=%zu answered=%d\n", fds.size(), answered);
  std::fflush(stdout);
  zandrel::bench::HoldThenClose(fds, seconds);
  return 0;
}
