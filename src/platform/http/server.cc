#include "platform/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

}  // namespace

Server::Impl::Impl(ServerOptions o)
    : options(WithDefaults(std::move(o))), workers(options.workers), outbound(options.outbound) {
  cap = options.max_connections;
}

ServerOptions Server::Impl::WithDefaults(ServerOptions o) {
  if (!o.error_reply) o.error_reply = WriteErrorReply;
  if (!o.report) o.report = DefaultReport;
  o.workers = std::max<std::size_t>(o.workers, 1);  // each lane needs a thread to make progress
  o.outbound = std::max<std::size_t>(o.outbound, 1);
  o.max_connections_per_address = std::max<std::size_t>(o.max_connections_per_address, 1);
  return o;
}

bool Server::Impl::EvictIdle() {
  if (idle.empty()) return false;
  idle.front()->Evict();  // takes itself off the list
  return true;
}

void Server::Impl::BeginDrain(std::chrono::milliseconds grace) {
  if (draining) return;
  draining = true;
  beast::error_code ec;
  acceptor.close(ec);
  Report("stopping: " + std::to_string(in_flight) + " requests in flight");
  while (!idle.empty()) idle.front()->Evict();
  while (!fresh.empty()) fresh.front()->Evict();
  const auto now = std::chrono::steady_clock::now();
  AwaitDrained(now + grace, now);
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
    return io.stop();
  }
  if (now >= deadline) {
    Report("stopped: " + std::to_string(in_flight) + " requests still in flight after " + ms() +
           " ms");
    return io.stop();
  }
  drain_timer.expires_after(
      std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), deadline - now));
  drain_timer.async_wait(
      [this, deadline, begun](beast::error_code) { AwaitDrained(deadline, begun); });
}

void Server::Impl::Serve(tcp::socket socket, bool refused) {
  if (options.tls) {
    auto session = std::make_shared<detail::Session<detail::TlsStream>>(*this, std::move(socket),
                                                                        options.tls->Get().context);
    return refused ? session->StartRefused() : session->Start();
  }
  auto session = std::make_shared<detail::Session<detail::PlainStream>>(*this, std::move(socket));
  refused ? session->StartRefused() : session->Start();
}

void Server::Impl::Admit(tcp::socket socket) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  // Refusing sessions take no serving place: a client turned away at its
  // address's cap does not crowd out the other addresses. At most
  // kRefusalSlack of them at once; past that a refused connection is closed
  // at once.
  const std::size_t refusing_now = refusing;
  const std::size_t live_now = live;  // read second: a session ending between may leave it lower
  const std::size_t serving = live_now > refusing_now ? live_now - refusing_now : 0;
  const bool may_refuse = refusing_now < kRefusalSlack;
  if (FromAddress(detail::ClientAddress(peer)) >= options.max_connections_per_address) {
    if (may_refuse) Serve(std::move(socket), true);
  } else if (serving < cap || EvictIdle()) {
    Serve(std::move(socket), false);
  } else if (may_refuse) {
    Serve(std::move(socket), true);
  }  // else the socket closes as it goes out of scope
}

void Server::Impl::Accept() {
  // One thread runs `io`, so the sessions need no strand of their own.
  acceptor.async_accept(io.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      try {
        Admit(std::move(socket));
      } catch (const std::exception& e) {  // the socket is closed with it
        Report("accept failed: " + detail::ReportText(e.what()));
      }
      Accept();
      return;
    }
    // Out of descriptors or the like: try again shortly.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
    timer->async_wait([this, timer](beast::error_code) { Accept(); });
  });
}

Server::Server(const Mux& mux, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->admit = [&mux](ResponseWriter& w, Request& r) { return mux.Admit(w, r); };
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->plain = std::move(handler);
  impl_->admit = [impl = impl_.get()](ResponseWriter&, Request&) {
    return Admission{&impl->plain, nullptr, Lane::kWorker, impl->options.body_limit, nullptr};
  };
}

Server::~Server() {
  Stop();
  if (impl_->runner.joinable()) impl_->runner.join();
  impl_->workers.join();
  impl_->outbound.join();
}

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
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(host, port.empty() ? "0" : port, ec);
      if (ec || results.empty()) return Failure{prefix + "lookup " + host + ": no such host"};
      ep = *results.begin();
    } else {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(port_number));
    }
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return Failure{prefix + "socket: " + ec.message()};
  if (host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return Failure{prefix + "bind: " + ec.message()};
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return Failure{prefix + "listen: " + ec.message()};
  }
  impl_->cap =
      wire::ConnectionCap(impl_->options.max_connections, kDescriptorReserve + kRefusalSlack);
  return {};
}

unsigned short Server::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Run() {
  impl_->Accept();
  // Every step of a connection is guarded; this catches what the library's
  // own composed operations might still throw. The handler that threw is
  // gone (and with it the connection it served); the loop goes on.
  for (;;) {
    try {
      impl_->io.run();
      return;
    } catch (const std::exception& e) {
      impl_->Report("I/O handler failed: " + detail::ReportText(e.what()));
    } catch (...) {
      impl_->Report("I/O handler failed: unknown exception");
    }
  }
}

void Server::Start() {
  impl_->runner = std::thread([this] { Run(); });
}

void Server::Drain(std::chrono::milliseconds grace) {
  asio::post(impl_->io, [impl = impl_.get(), grace] { impl->BeginDrain(grace); });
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
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io.stop();
}

}  // namespace zandrel::http
