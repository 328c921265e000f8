#pragma once
// The state one Server shares with its connections, and what its lists hold
// of a connection. Included only by the server's own files (server.cc and
// session.h); the network library's types stay behind these.
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/server.h"

namespace zandrel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

// What the server's lists and its graceful stop need of a connection,
// whatever its stream.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection (it takes itself off the server's lists).
  virtual void Evict() = 0;
};

// The address a client's connections are counted under: an IPv4-mapped IPv6
// address as its IPv4 address.
inline asio::ip::address ClientAddress(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

}  // namespace detail

// State shared by every connection. The counters and lists are touched only
// on the I/O thread except where marked atomic (the lane counts, released by
// the lane's own threads, and the live count, released wherever the last
// reference to a session drops).
struct Server::Impl {
  ServerOptions options;
  Handler plain;  // the handler of a server built on one, else empty
  std::function<Admission(ResponseWriter&, Request&)> admit;

  std::atomic<std::size_t> live{0};         // sessions, refusing ones included
  std::atomic<std::size_t> refusing{0};     // sessions answering 503 before they close
  std::size_t cap = 0;                      // wire::ConnectionCap at Listen
  std::list<detail::SessionBase*> idle;     // keep-alive sessions awaiting a request, oldest first
  std::list<detail::SessionBase*> fresh;    // new sessions awaiting their first byte (and, over
                                            // TLS, their handshake)
  std::atomic<std::size_t> in_flight{0};    // requests from their header to their reply written
  bool draining = false;                    // Drain has begun: no new requests are awaited
  std::uint64_t body_held = 0;              // bytes charged for bodies being read or served
  std::atomic<std::size_t> worker_jobs{0};  // kWorker requests queued or running
  std::atomic<std::size_t> outbound_jobs{0};  // kOutbound requests running
  // Serving sessions per client address (refusing ones are not counted).
  // Counted down wherever a session's last reference drops, hence the lock.
  std::mutex by_address_mutex;
  std::map<asio::ip::address, std::size_t> by_address;

  // Declared after the state above: destroying the context destroys pending
  // handlers, and with them sessions that still reach that state.
  asio::io_context io{1};
  asio::thread_pool workers;
  asio::thread_pool outbound;
  tcp::acceptor acceptor{io};
  asio::steady_timer drain_timer{io};
  std::thread runner;
  std::atomic<bool> stopped{false};

  // `o` with its defaults filled in (WithDefaults).
  explicit Impl(ServerOptions o);
  // The reply writer and reporter of `o`, or the defaults where none is set;
  // at least one thread per lane and one connection per address.
  static ServerOptions WithDefaults(ServerOptions o);

  // Sessions of `addr` at present.
  std::size_t FromAddress(const asio::ip::address& addr) {
    std::lock_guard lock(by_address_mutex);
    auto it = by_address.find(addr);
    return it == by_address.end() ? 0 : it->second;
  }
  void CountAddress(const asio::ip::address& addr, bool up) {
    std::lock_guard lock(by_address_mutex);
    if (up) {
      ++by_address[addr];
    } else if (auto it = by_address.find(addr); it != by_address.end() && --it->second == 0) {
      by_address.erase(it);
    }
  }
  // Reports a line; a reporter that throws loses the line, nothing more.
  void Report(const std::string& line) noexcept {
    try {
      options.report(line);
    } catch (...) {
    }
  }

  void Accept();
  // Serves an accepted connection, answers it 503 or closes it, as the
  // connection caps (in all and per client address) say.
  void Admit(tcp::socket socket);
  // Starts serving one accepted connection, or answers it 503 when `refused`.
  void Serve(tcp::socket socket, bool refused);
  // Makes room for one more connection by closing the longest-idle one;
  // false when no connection is idle.
  bool EvictIdle();
  // On the I/O thread: the steps of Drain.
  void BeginDrain(std::chrono::milliseconds grace);
  void AwaitDrained(std::chrono::steady_clock::time_point deadline,
                    std::chrono::steady_clock::time_point begun);
};

}  // namespace zandrel::http
