#include "main/listen.h"

#include <sys/resource.h>
#include <unistd.h>

#include <mutex>

#include "config/config.h"
#include "log/console.h"
#include "platform/http/server.h"
#include "platform/notify.h"
#include "services/replies.h"

namespace zandrel::app {

namespace {

// The server of HttpListen once it listens, and whether a stop was asked for.
std::mutex stop_mutex;
http::Server* serving = nullptr;
bool stop_requested = false;

}  // namespace

bool StopServing() {
  std::lock_guard lock(stop_mutex);
  if (stop_requested) return false;
  stop_requested = true;
  platform::NotifyStopping();
  if (serving != nullptr) serving->Drain(kStopGrace);
  return true;
}

std::string ListenAddress(const std::string& ipv4, const std::string& ipv6,
                          const std::string& port) {
  if (!ipv4.empty()) return ipv4 + ":" + port;
  return "[" + ipv6 + "]:" + port;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // on failure the old limit stays, and the cap below it
}

void HttpListen(const std::string& addr, const http::Mux& mux) {
  log::PrintLine("进入listen,地址是: " + addr);
  const auto& settings = config::Get();
  using config::Effective;
  using std::chrono::seconds;
  http::ServerOptions options;
  options.header_timeout =
      seconds(Effective(settings.Http.HeaderTimeout, config::kDefaultHeaderTimeout));
  options.body_timeout = seconds(Effective(settings.Http.BodyTimeout, config::kDefaultBodyTimeout));
  options.idle_timeout = seconds(Effective(settings.Http.IdleTimeout, config::kDefaultIdleTimeout));
  options.write_timeout =
      seconds(Effective(settings.Http.WriteTimeout, config::kDefaultWriteTimeout));
  options.max_connections = static_cast<std::size_t>(
      Effective(settings.Http.MaxConnections, config::kDefaultMaxConnections));
  options.body_memory =
      static_cast<std::uint64_t>(Effective(settings.Http.BodyMemory, config::kDefaultBodyMemory))
      << 20;
  options.outbound =
      static_cast<std::size_t>(Effective(settings.To4a.MaxPosts, config::kDefaultMaxPosts));
  options.error_reply = [](http::ResponseWriter& w, int status, std::string_view info) {
    services::ResponseWithJson(w, status, services::MakeError(std::string(info)));
  };
  options.report = log::PrintLine;
  http::Server server(mux, options);
  std::string err = server.Listen(addr);
  if (err.empty()) {
    {
      std::lock_guard lock(stop_mutex);
      serving = &server;
      if (stop_requested) server.Drain(kStopGrace);
    }
    platform::NotifyReady();
    server.Run();
    std::lock_guard lock(stop_mutex);
    // Handlers cut by the grace period may still run: the process ends
    // without destroying the server under them.
    if (stop_requested) ::_exit(0);
    err = "listen tcp " + addr + ": server stopped";
  }
  log::PrintLine("ListenAndServe err: " + err);
  ::_exit(5);  // nothing is closed or flushed: every output line is already written
}

}  // namespace zandrel::app
