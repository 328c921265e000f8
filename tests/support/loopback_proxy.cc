/*
 * Forwards TCP connections accepted on a kernel-chosen loopback port to a target port on loopback.
 * The constructor starts the accept thread, which opens a server socket for each client and starts
 * two pumps, one per direction. That thread adds descriptors and pumps under mutex_, and the
 * destructor sets stopping_ under the same lock, so no pump starts after its shutdown pass.
 */
#include "support/loopback_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zandrel::test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

}  // namespace

LoopbackProxy::LoopbackProxy(int target_port, ClientHook on_client)
    : target_port_(target_port), on_client_(std::move(on_client)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
      ::listen(listen_fd_, 64) ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  threads_.emplace_back([this] { AcceptLoop(); });
}

LoopbackProxy::~LoopbackProxy() {
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // ends the accept
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // ends the pumps
  }
  // Joined without mutex_, which the accept thread may still need for its last client; holding it
  // here would deadlock.
  for (std::thread& t : threads_) t.join();
  // Closed only after the joins, so a descriptor number cannot be reused while a pump still works
  // on it.
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void LoopbackProxy::AcceptLoop() {
  for (;;) {
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) return;
    ++accepted_;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(target_port_);
    std::lock_guard lock(mutex_);
    fds_.push_back(client);
    fds_.push_back(server);
    if (stopping_ || server < 0 ||
        ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    threads_.emplace_back([this, client, server] { Pump(client, server, true); });
    threads_.emplace_back([this, client, server] { Pump(server, client, false); });
  }
}

void LoopbackProxy::Pump(int from, int to, bool from_client) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    // End of stream or an error ends this direction only: the half-close below lets the other pump
    // still deliver a reply.
    if (n <= 0) break;
    if (from_client && on_client_ &&
        !on_client_(std::string_view(buf, static_cast<std::size_t>(n)))) {
      continue;  // swallowed
    }
    if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace zandrel::test
