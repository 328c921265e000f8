#include "main/listen.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.h"
#include "log/console.h"
#include "main/access_log.h"
#include "main/check.h"
#include "main/exit_status.h"
#include "main/request_metrics.h"
#include "platform/http/server.h"
#include "platform/metrics.h"
#include "platform/notify.h"
#include "services/replies.h"

namespace zandrel::app {

namespace {

// The servers of HttpListen and ManageListen once they listen, and whether a
// stop was asked for.
std::mutex stop_mutex;
http::Server* serving = nullptr;
http::Server* managing = nullptr;
bool stop_requested = false;
// Limits given by SetServerLimits before HttpListen's server listened, for
// it to take then. Guarded by stop_mutex.
std::optional<http::ServerOptions> limits_in_waiting;

// logger.access: an access line per reply; set at start and on a reload.
std::atomic<bool> access_lines{true};

// The API server's load, read at each scrape; `server` lives until the
// process ends.
void RegisterServerMetrics(const http::Server& server) {
  metrics::Registry& r = metrics::Default();
  r.AddGaugeCallback("zandrel_http_connections_open", "Client connections open",
                     [&server] { return static_cast<double>(server.Load().connections); });
  r.AddGaugeCallback("zandrel_http_requests_in_flight",
                     "Requests from their header to their reply written",
                     [&server] { return static_cast<double>(server.Load().in_flight); });
}

}  // namespace

void SetAccessLines(bool on) { access_lines = on; }

void SetServerLimits(const http::ServerOptions& options) {
  std::lock_guard lock(stop_mutex);
  if (serving != nullptr) return serving->SetLimits(options);
  limits_in_waiting = options;
}

bool StopServing() {
  std::lock_guard lock(stop_mutex);
  if (stop_requested) return false;
  stop_requested = true;
  platform::NotifyStopping();
  if (serving != nullptr) serving->Drain(kStopGrace);
  if (managing != nullptr) managing->Drain(kStopGrace);
  return true;
}

std::shared_ptr<const http::TlsContext> LoadTls(const config::TlsSection& tls) {
  auto context = LoadTlsPair(tls);
  if (!context) {
    log::PrintFatalLine(context.Err().Text());
    Exit(ExitStatus::kUnusableTls);
  }
  AnnounceTls(tls);
  return std::move(*context);
}

void AnnounceTls(const config::TlsSection& tls) {
  if (tls.Key.empty()) return;
  // The key may be read by the service's group (0640 root:zandrel, as the
  // settings file is installed); others must not.
  struct stat st {};
  if (::stat(tls.Key.c_str(), &st) == 0 && (st.st_mode & 007) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    log::PrintLine("warning: TLS key " + tls.Key + " has mode " + mode +
                   ": others may read it (chmod o-rwx; 0640 with the service's group, or 0600)");
  }
  log::PrintLine("TLS: HTTPS with certificate " + tls.Cert +
                 (tls.ClientCA.empty() ? "" : ", client certificates of " + tls.ClientCA));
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

void HttpListen(const std::string& addr, const http::Mux& mux, http::ServerOptions options) {
  log::PrintLine("进入listen,地址是: " + addr);
  options.error_reply = [](http::ResponseWriter& w, int status, std::string_view info) {
    services::ResponseWithJson(w, status, services::MakeError(std::string(info)));
  };
  options.report = log::PrintLine;
  // Both live as long as the server: this never returns.
  RequestMetrics request_metrics(mux);
  const AccessLog access_log(mux);
  options.completed = [&request_metrics, &access_log](const http::Completion& c) {
    request_metrics.Observe(c);
    if (access_lines.load(std::memory_order_relaxed)) access_log.Observe(c);
  };
  http::Server server(mux, options);
  RegisterServerMetrics(server);
  std::string err;
  if (auto listening = server.Listen(addr); !listening) {
    err = listening.Err().Text();
  } else {
    {
      std::lock_guard lock(stop_mutex);
      serving = &server;
      if (limits_in_waiting) server.SetLimits(*limits_in_waiting);
      if (stop_requested) server.Drain(kStopGrace);
    }
    platform::NotifyReady();
    server.Run();
    std::lock_guard lock(stop_mutex);
    // Handlers cut by the grace period may still run: the process ends
    // without destroying the server under them.
    if (stop_requested) ::_exit(Code(ExitStatus::kOk));
    err = "listen tcp " + addr + ": server stopped";
  }
  log::PrintFatalLine("ListenAndServe err: " + err);
  // Nothing is closed or flushed: every output line is already written.
  ::_exit(Code(ExitStatus::kServingStopped));
}

void ManageListen(const std::string& addr, const http::Mux& mux) {
  http::ServerOptions options;
  options.threads = 1;  // a few scrapes and checks at a time
  options.workers = 2;  // scrapes; a readiness check is a coroutine on the I/O thread
  options.worker_queue = 16;
  options.max_connections = 64;
  options.header_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(60);
  options.report = [](std::string_view line) {
    log::PrintLine("management listener: " + std::string(line));
  };
  // Never destroyed: the process ends without tearing the listener down.
  auto* server = new http::Server(mux, options);
  if (auto listening = server->Listen(addr); !listening) {
    log::PrintFatalLine("management listener err: " + listening.Err().Text());
    ::_exit(Code(ExitStatus::kServingStopped));
  }
  log::PrintLine("management listener: http://" + addr);
  {
    std::lock_guard lock(stop_mutex);
    managing = server;
    if (stop_requested) server->Drain(kStopGrace);
  }
  std::thread([server] { server->Run(); }).detach();
}

}  // namespace zandrel::app
