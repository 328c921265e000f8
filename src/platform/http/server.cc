#include "platform/http/server.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/error_reply.h"
#include "platform/http/server_impl.h"
#include "platform/http/session.h"
#include "platform/http/tls_context_impl.h"
#include "platform/http/wire.h"

namespace zandrel::http {

namespace beast = boost::beast;

namespace {

// Connections over the cap that still get their 503 before being closed;
// past these a new connection is closed at once.
constexpr std::size_t kRefusalSlack = 64;

void DefaultReport(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);  // one call: lines do not interleave
  std::fflush(stdout);
}

std::vector<std::unique_ptr<Server::Impl::Shard>> MakeShards(std::size_t n) {
  std::vector<std::unique_ptr<Server::Impl::Shard>> shards;
  for (std::size_t i = 0; i < n; ++i) shards.push_back(std::make_unique<Server::Impl::Shard>());
  return shards;
}

// Lets several sockets of this user bind one port, the kernel spreading new
// connections over their listeners.
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

Server::Impl::Impl(ServerOptions o)
    : options(WithDefaults(std::move(o))),
      limits(MakeLimits(options, options.outbound)),
      shards(MakeShards(options.threads)),
      drain_timer(shards.front()->io) {}

Server::Impl::Limits Server::Impl::MakeLimits(const ServerOptions& o,
                                              std::size_t outbound_threads) {
  return Limits{o.header_timeout,
                o.body_timeout,
                o.body_deadline,
                o.idle_timeout,
                o.write_timeout,
                o.max_connections,
                o.max_connections,
                std::max<std::size_t>(o.max_connections_per_address, 1),
                o.body_memory,
                std::clamp<std::size_t>(o.outbound, 1, outbound_threads),
                o.tls};
}

void Server::Impl::HoldBelowDescriptors(Limits l) {
  l.cap = wire::ConnectionCap(l.max_connections, kDescriptorReserve + kRefusalSlack);
  limits.Set(std::move(l));
}

ServerOptions Server::Impl::WithDefaults(ServerOptions o) {
  if (!o.error_reply) o.error_reply = WriteErrorReply;
  if (!o.report) o.report = DefaultReport;
  if (o.threads == 0) o.threads = ServerOptions{}.threads;
  o.threads = std::max<std::size_t>(o.threads, 1);
  o.workers = std::max<std::size_t>(o.workers, 1);  // each lane needs a thread to make progress
  o.outbound = std::max<std::size_t>(o.outbound, 1);
  o.max_connections_per_address = std::max<std::size_t>(o.max_connections_per_address, 1);
  return o;
}

bool Server::Impl::EvictIdle(Shard& shard) {
  if (shard.idle.empty()) return false;
  shard.idle.front()->Evict();  // takes itself off the list
  return true;
}

void Server::Impl::StopAll() {
  for (auto& shard : shards) shard->io.stop();
}

void Server::Impl::BeginDrain(std::chrono::milliseconds grace) {
  Report("stopping: " + std::to_string(in_flight) + " requests in flight");
  for (std::size_t i = 1; i < shards.size(); ++i) {
    asio::post(shards[i]->io, [this, &shard = *shards[i]] { DrainShard(shard); });
  }
  DrainShard(*shards.front());
  const auto now = std::chrono::steady_clock::now();
  AwaitDrained(now + grace, now);
}

void Server::Impl::DrainShard(Shard& shard) {
  shard.draining = true;
  beast::error_code ec;
  shard.acceptor.close(ec);
  while (!shard.idle.empty()) shard.idle.front()->Evict();
  while (!shard.fresh.empty()) shard.fresh.front()->Evict();
}

void Server::Impl::AwaitDrained(std::chrono::steady_clock::time_point deadline,
                                std::chrono::steady_clock::time_point begun) {
  const auto now = std::chrono::steady_clock::now();
  const auto ms = [&] {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - begun).count());
  };
  if (live == 0) {
    Report("stopped: every request answered (" + ms() + " ms)");
    return StopAll();
  }
  if (now >= deadline) {
    Report("stopped: " + std::to_string(in_flight) + " requests still in flight after " + ms() +
           " ms");
    return StopAll();
  }
  drain_timer.expires_after(
      std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), deadline - now));
  drain_timer.async_wait(
      [this, deadline, begun](beast::error_code) { AwaitDrained(deadline, begun); });
}

void Server::Impl::Serve(Shard& shard, tcp::socket socket, std::optional<asio::ip::address>& seat) {
  const auto start = [&](auto session) {
    if (!seat) return session->StartRefused();
    const asio::ip::address held = *seat;
    seat.reset();
    session->Start(held);  // holds the seat from its first step, whatever it throws after
  };
  auto now = limits.Load();
  if (now->tls) {
    const TlsContext& tls = *now->tls;
    return start(std::make_shared<detail::Session<detail::TlsStream>>(
        *this, shard, std::move(now), std::move(socket), tls.Get().context));
  }
  start(std::make_shared<detail::Session<detail::PlainStream>>(*this, shard, std::move(now),
                                                               std::move(socket)));
}

void Server::Impl::Admit(Shard& shard, tcp::socket socket) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  // Refusing sessions take no serving place: a client turned away at its
  // address's cap does not crowd out the other addresses. At most
  // kRefusalSlack of them at once; past that a refused connection is closed
  // at once.
  const auto addr = detail::ClientAddress(peer);
  std::optional<asio::ip::address> seat;
  if (TakeSeat(shard, addr)) seat = addr;
  if (!seat && refusing >= kRefusalSlack) return;  // the socket closes as it goes out of scope
  try {
    Serve(shard, std::move(socket), seat);
  } catch (...) {
    if (seat) FreeSeat(*seat);  // no session took it
    throw;
  }
}

void Server::Impl::Accept(Shard& shard) {
  // Only the shard's thread runs its context, so its sessions need no strand.
  shard.acceptor.async_accept(shard.io, [this, &shard](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !shard.acceptor.is_open()) return;
    if (!ec) {
      try {
        Admit(shard, std::move(socket));
      } catch (const std::exception& e) {  // the socket is closed with it
        Report("accept failed: " + detail::ReportText(e.what()));
      } catch (...) {
        Report("accept failed: unknown exception");
      }
      Accept(shard);
      return;
    }
    // Out of descriptors or the like: try again shortly.
    auto timer = std::make_shared<asio::steady_timer>(shard.io, std::chrono::milliseconds(50));
    timer->async_wait([this, &shard, timer](beast::error_code) { Accept(shard); });
  });
}

void Server::Impl::RunShard(Shard& shard) {
  // Every step of a connection is guarded; this catches what the library's
  // own composed operations might still throw. The handler that threw is
  // gone (and with it the connection it served); the loop goes on.
  for (bool accepting = false;;) {
    try {
      if (!accepting) Accept(shard);
      accepting = true;
      shard.io.run();
      return;
    } catch (const std::exception& e) {
      Report("I/O handler failed: " + detail::ReportText(e.what()));
    } catch (...) {
      Report("I/O handler failed: unknown exception");
    }
  }
}

Server::Server(const Mux& mux, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->admit = [&mux](ResponseWriter& w, Request& r) { return mux.Admit(w, r); };
  if (mux.Uses(Lane::kWorker)) impl_->workers.emplace(impl_->options.workers);
  if (mux.Uses(Lane::kOutbound)) impl_->outbound.emplace(impl_->options.outbound);
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->workers.emplace(impl_->options.workers);
  impl_->plain = std::move(handler);
  impl_->admit = [impl = impl_.get()](ResponseWriter&, Request&) {
    return Admission{&impl->plain, Lane::kWorker, impl->options.body_limit, nullptr};
  };
}

Server::~Server() {
  Stop();
  if (impl_->runner.joinable()) impl_->runner.join();
  for (auto& shard : impl_->shards) {
    if (shard->thread.joinable()) shard->thread.join();
  }
  if (impl_->workers) impl_->workers->join();
  if (impl_->outbound) impl_->outbound->join();
}

namespace {

// Opens `acc` on `ep` and listens; `any_host` takes IPv4 beside IPv6 and
// `shared` lets the server's other listeners bind the same port. Empty, or
// the failure's text from its step on ("bind: ...").
std::string OpenListener(tcp::acceptor& acc, const tcp::endpoint& ep, bool any_host, bool shared) {
  beast::error_code ec, ignored;
  acc.open(ep.protocol(), ec);
  if (ec) return "socket: " + ec.message();
  if (any_host) acc.set_option(asio::ip::v6_only(false), ignored);
  acc.set_option(asio::socket_base::reuse_address(true), ignored);
  std::string failure;
  if (shared) acc.set_option(ReusePort(true), ec);
  if (ec) {
    failure = "setsockopt: " + ec.message();
  } else if (acc.bind(ep, ec); ec) {
    failure = "bind: " + ec.message();
  } else if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
    failure = "listen: " + ec.message();
  }
  if (!failure.empty()) acc.close(ignored);
  return failure;
}

// Whether `ep` is free for a listener that does not share its port: a port
// another listener holds, even one sharing its port as this server's own
// listeners do, is refused as it is to a server of one thread. Empty, or the
// failure's text ("bind: ...").
std::string ProbePort(asio::io_context& io, const tcp::endpoint& ep, bool any_host) {
  tcp::acceptor probe(io);
  beast::error_code ec, ignored;
  probe.open(ep.protocol(), ec);
  if (ec) return "socket: " + ec.message();
  if (any_host) probe.set_option(asio::ip::v6_only(false), ignored);
  probe.set_option(asio::socket_base::reuse_address(true), ignored);
  probe.bind(ep, ec);
  return ec ? "bind: " + ec.message() : std::string();
}  // the probe closes here, before the listeners bind

}  // namespace

Result<void> Server::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host, port;
  if (std::string reason = wire::SplitHostPort(address, host, port); !reason.empty()) {
    return Failure{prefix + "address " + address + ": " + reason};
  }
  unsigned long port_number = 0;
  if (!port.empty()) {
    char* end = nullptr;
    port_number = std::strtoul(port.c_str(), &end, 10);
    if (*end != '\0' || port_number > 65535) return Failure{prefix + "unknown port " + port};
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_number));
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->shards.front()->io);
      auto results = resolver.resolve(host, port.empty() ? "0" : port, ec);
      if (ec || results.empty()) return Failure{prefix + "lookup " + host + ": no such host"};
      ep = *results.begin();
    } else {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(port_number));
    }
  }
  // Several shards: one listener each on the same port, the kernel spreading
  // the connections; when the system picks the port, the first listener's
  // is the others'.
  auto& shards = impl_->shards;
  const bool shared = shards.size() > 1;
  if (shared && ep.port() != 0) {
    if (std::string failure = ProbePort(shards.front()->io, ep, host.empty()); !failure.empty()) {
      return Failure{prefix + failure};
    }
  }
  for (std::size_t i = 0; i < shards.size(); ++i) {
    std::string failure = OpenListener(shards[i]->acceptor, ep, host.empty(), shared);
    if (failure.empty() && i == 0) {
      ep.port(shards[i]->acceptor.local_endpoint(ec).port());
      if (ec) failure = "getsockname: " + ec.message();
    }
    if (!failure.empty()) {
      for (std::size_t j = 0; j <= i; ++j) shards[j]->acceptor.close(ec);
      return Failure{prefix + failure};
    }
  }
  impl_->HoldBelowDescriptors(*impl_->limits.Load());
  return {};
}

void Server::SetLimits(const ServerOptions& options) {
  impl_->HoldBelowDescriptors(Impl::MakeLimits(options, impl_->options.outbound));
}

unsigned short Server::Port() const {
  beast::error_code ec;
  return impl_->shards.front()->acceptor.local_endpoint(ec).port();
}

void Server::Run() {
  auto& shards = impl_->shards;
  for (std::size_t i = 1; i < shards.size(); ++i) {
    Impl::Shard& shard = *shards[i];
    try {
      shard.thread = std::thread([impl = impl_.get(), &shard] { impl->RunShard(shard); });
    } catch (const std::exception& e) {
      // Serving goes on with the shards already running: the listeners of
      // the others close (none has begun accepting), so the kernel sends
      // their share to the running ones.
      impl_->Report("I/O thread not started: " + detail::ReportText(e.what()));
      beast::error_code ec;
      for (std::size_t j = i; j < shards.size(); ++j) shards[j]->acceptor.close(ec);
      break;
    }
  }
  impl_->RunShard(*shards.front());
  for (auto& shard : shards) {
    if (shard->thread.joinable()) shard->thread.join();
  }
}

void Server::Start() {
  impl_->runner = std::thread([this] { Run(); });
}

void Server::Drain(std::chrono::milliseconds grace) {
  if (impl_->drain_begun.exchange(true)) return;
  asio::post(impl_->shards.front()->io, [impl = impl_.get(), grace] { impl->BeginDrain(grace); });
}

ServerLoad Server::Load() const {
  ServerLoad load;
  load.connections = impl_->live.load();
  load.in_flight = impl_->in_flight.load();
  const std::size_t jobs = impl_->worker_jobs.load();
  load.worker_queue = jobs > impl_->options.workers ? jobs - impl_->options.workers : 0;
  return load;
}

void Server::Stop() {
  if (impl_->stopped.exchange(true)) return;
  for (auto& shard : impl_->shards) {
    asio::post(shard->io, [&acceptor = shard->acceptor] {
      beast::error_code ec;
      acceptor.close(ec);
    });
  }
  impl_->StopAll();
}

}  // namespace zandrel::http
