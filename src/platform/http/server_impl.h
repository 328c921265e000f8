#pragma once
// The state one Server shares with its connections, and what its lists hold
// of a connection. Included only by the server's own files (server.cc and
// session.h); the network library's types stay behind these.
#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/snapshot.h"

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

// State shared by every connection, on every I/O thread. The counters are
// atomic (sessions of every shard and the lanes' threads touch them), and the
// per-address counts are kept under a lock. What one shard holds (its lists,
// its listener) is touched only on that shard's own thread.
struct Server::Impl {
  // One I/O thread with everything it serves: its own context, its own
  // listener on the server's port and the lists of its own sessions. A
  // connection accepted here is served here only, from its first byte to
  // its last reply.
  struct Shard {
    // Declared before the context: destroying it destroys pending handlers,
    // and with them sessions that take themselves off these lists.
    std::list<detail::SessionBase*> idle;   // keep-alive sessions awaiting a request, oldest first
    std::list<detail::SessionBase*> fresh;  // new sessions awaiting their first byte (and, over
                                            // TLS, their handshake)
    bool draining = false;                  // Drain has reached this shard: no new requests
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;  // runs `io`, except for the shard Run() serves on its caller's thread
  };

  // What SetLimits changes while serving, replaced whole. A connection takes
  // the limits in force when it comes and again before each further request,
  // and keeps them to that request's reply.
  struct Limits {
    std::chrono::milliseconds header_timeout, body_timeout, body_deadline, idle_timeout,
        write_timeout;
    std::size_t max_connections = 0;  // as given
    std::size_t cap = 0;  // max_connections, held below the descriptor limit once listening
    std::size_t max_connections_per_address = 1;
    std::uint64_t body_memory = 0;
    std::size_t outbound = 1;  // kOutbound requests at once, at most the lane's threads
    std::shared_ptr<const TlsContext> tls;  // for the connections accepted from now on
  };
  // The limits of `o` (the cap not yet held below the descriptor limit), for
  // a server whose outbound lane has `outbound_threads`.
  static Limits MakeLimits(const ServerOptions& o, std::size_t outbound_threads);
  // `l` with its cap held below the descriptor limit, made the limits in force.
  void HoldBelowDescriptors(Limits l);

  ServerOptions options;  // as given at construction (with defaults); the limits are in `limits`
  platform::Snapshot<Limits> limits;
  Handler plain;  // the handler of a server built on one, else empty
  std::function<Admission(ResponseWriter&, Request&)> admit;

  std::atomic<std::size_t> live{0};           // sessions, refusing ones included
  std::atomic<std::size_t> refusing{0};       // sessions answering 503 before they close
  std::atomic<std::size_t> seated{0};         // sessions holding a serving place (TakeSeat)
  std::atomic<std::size_t> in_flight{0};      // requests from their header to their reply written
  std::atomic<std::uint64_t> body_held{0};    // bytes charged for bodies being read or served
  std::atomic<std::size_t> worker_jobs{0};    // kWorker requests queued or running
  std::atomic<std::size_t> outbound_jobs{0};  // kOutbound requests running
  // Serving sessions per client address (refusing ones are not counted).
  // Counted on every shard and down wherever a session's last reference
  // drops, hence the lock.
  std::mutex by_address_mutex;
  std::map<asio::ip::address, std::size_t> by_address;

  // Declared after the state above: destroying a shard's context destroys
  // pending handlers, and with them sessions that still reach that state.
  std::vector<std::unique_ptr<Shard>> shards;  // options.threads of them; [0] leads Drain
  // A lane's threads exist only on a server that has a route on it (the
  // plain handler's server: the worker lane); started by the constructor.
  std::optional<asio::thread_pool> workers;
  std::optional<asio::thread_pool> outbound;
  asio::steady_timer drain_timer;  // on shards[0]
  std::atomic<bool> drain_begun{false};
  std::thread runner;
  std::atomic<bool> stopped{false};

  // `o` with its defaults filled in (WithDefaults).
  explicit Impl(ServerOptions o);
  // The reply writer and reporter of `o`, or the defaults where none is set;
  // at least one thread per lane and one connection per address.
  static ServerOptions WithDefaults(ServerOptions o);

  // Takes a serving place for a connection from `addr`: one of the address's
  // own, and one of the server's below the cap (or, when `make_room`, one
  // made by closing the longest-idle connection of `shard`). False, with
  // nothing taken, when `addr` is at its own cap or the server is full.
  bool TakeSeat(Shard& shard, const asio::ip::address& addr) {
    const auto now = limits.Load();
    {
      std::lock_guard lock(by_address_mutex);
      std::size_t& n = by_address[addr];
      if (n >= now->max_connections_per_address) return false;  // n > 0: no entry was made
      ++n;
    }
    if (seated.fetch_add(1) < now->cap || EvictIdle(shard)) return true;
    FreeSeat(addr);
    return false;
  }
  // Gives back a place TakeSeat took.
  void FreeSeat(const asio::ip::address& addr) noexcept {
    --seated;
    std::lock_guard lock(by_address_mutex);
    if (auto it = by_address.find(addr); it != by_address.end() && --it->second == 0) {
      by_address.erase(it);
    }
  }
  // Charges `n` bytes of bodies against options.body_memory; false, with
  // nothing charged, when they do not fit beside what is held.
  bool ChargeBody(std::uint64_t n) { return n == 0 || ChargeBodyUpTo(n, n) == n; }
  // Charges as much of `want` bytes as fits beside what is held, and at
  // least `least` (> 0); returns the bytes charged, 0 when `least` does not fit.
  std::uint64_t ChargeBodyUpTo(std::uint64_t want, std::uint64_t least) {
    const std::uint64_t memory = limits.Load()->body_memory;
    std::uint64_t held = body_held.load(), n = 0;
    do {
      n = std::min(want, held < memory ? memory - held : 0);
      if (n < least || n == 0) return 0;
    } while (!body_held.compare_exchange_weak(held, held + n));
    return n;
  }
  void ReleaseBody(std::uint64_t n) noexcept { body_held -= n; }
  // Reports a line; a reporter that throws loses the line, nothing more.
  void Report(const std::string& line) noexcept {
    try {
      options.report(line);
    } catch (...) {
    }
  }

  // On `shard`'s thread: accepts its next connection.
  void Accept(Shard& shard);
  // Serves an accepted connection, answers it 503 or closes it, as the
  // connection caps (in all and per client address) say.
  void Admit(Shard& shard, tcp::socket socket);
  // Starts serving one accepted connection on `shard`; `seat` is the place
  // TakeSeat took for it, handed to the session (and set empty) once one
  // holds it. No seat: the connection is answered 503.
  void Serve(Shard& shard, tcp::socket socket, std::optional<asio::ip::address>& seat);
  // Makes room for one more connection by closing the longest-idle one of
  // `shard`; false when none of its connections is idle.
  bool EvictIdle(Shard& shard);
  // Runs `shard`'s loop until it is stopped or has nothing left to do.
  void RunShard(Shard& shard);
  // Stops every shard's loop; callable from any thread.
  void StopAll();
  // The steps of Drain: BeginDrain and AwaitDrained on shards[0], the
  // closing of listeners and waiting connections on each shard's own.
  void BeginDrain(std::chrono::milliseconds grace);
  void DrainShard(Shard& shard);
  void AwaitDrained(std::chrono::steady_clock::time_point deadline,
                    std::chrono::steady_clock::time_point begun);
};

}  // namespace zandrel::http
