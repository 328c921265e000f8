// Holds connections that each sent part of a request header, for
// bench/partial_header.sh:
//
//   zandrel_partial_header PORT COUNT ADDRESSES SECONDS
//
// Opens COUNT connections to 127.0.0.1:PORT, from ADDRESSES loopback source
// addresses in turn (127.0.0.2 onwards, so no one address passes the
// server's per-address cap), and sends on every connection three small
// pieces of one header, 1 s apart so the server reads each on its own,
// never its end. Prints "open=N" once the last piece is sent, then
// "unanswered=N" for the connections the server has neither answered nor
// closed, and holds them all for SECONDS (or until SIGTERM) before closing.
#include <poll.h>

#include <cstdlib>
#include <string_view>

#include "hold.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: zandrel_partial_header PORT COUNT ADDRESSES SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const int addresses = std::atoi(argv[3]);
  if (addresses < 1 || addresses > 250) {
    std::fprintf(stderr, "zandrel_partial_header: ADDRESSES must be 1 to 250\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd =
        zandrel::bench::Connect(port, 0x7f000002u + static_cast<unsigned>(i % addresses));
    if (fd < 0) break;
    fds.push_back(fd);
    // In batches the server accepts as they come: past its listen backlog a
    // connection would wait for the kernel's retries and take its pieces in
    // one read.
    if (fds.size() % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (std::string_view piece :
       {"GET /bench-partial HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "X-Piece: three\r\n"}) {
    for (int fd : fds) (void)!write(fd, piece.data(), piece.size());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("open=%zu\n", fds.size());
  std::size_t unanswered = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) ++unanswered;
  }
  std::printf("unanswered=%zu\n", unanswered);
  std::fflush(stdout);
  zandrel::bench::HoldThenClose(fds, std::atoi(argv[4]));
  return 0;
}
