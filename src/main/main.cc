// zandrel: the agent between the 4A platform and the product's user database.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "function/credential_post.h"
#include "function/login.h"
#include "function/wait_group.h"
#include "global/build_info.h"
#include "log/console.h"
#include "log/daily_file.h"
#include "log/logger.h"
#include "main/exit_status.h"
#include "main/listen.h"
#include "main/manage.h"
#include "main/routes.h"
#include "main/settings.h"
#include "platform/allocator.h"
#include "platform/options.h"
#include "scim/routes.h"
#include "security/token.h"
#include "store/db.h"

using namespace zandrel;

namespace {

// Every setting with its default applied, made by Initialise; the API
// listener's TLS context (api.tls) included.
app::Settings settings;

// Reads the settings file: installs it as the process-wide file (config::Get,
// which only this file reads) and returns its settings. Each warning goes to
// standard error; a file that cannot be read (status 2), does not parse or
// cannot start the agent (status 3) prints the reason and ends the process.
app::Settings ReadSettings(const std::string& file) {
  config::LoadResult r = config::LoadConfig(file);
  const auto& warnings = r ? r->warnings : r.Err().warnings;
  for (const std::string& warning : warnings) log::PrintErrLine("warning: " + warning);
  if (!r) {
    log::PrintFatalLine(r.Err().message);
    app::Exit(r.Err().unreadable ? app::ExitStatus::kUnreadableFile
                                 : app::ExitStatus::kBadSettings);
  }
  if (std::string problem = config::StartProblem(r->config); !problem.empty()) {
    log::PrintFatalLine(file + ": " + problem);
    app::Exit(app::ExitStatus::kBadSettings);
  }
  // The column that keeps a SCIM user's `active` goes into statements: only
  // one of the fixed list.
  app::Settings resolved = app::Sanitize(r->config);
  if (std::string problem = scim::service::CheckActiveColumn(resolved.scim.active);
      !problem.empty()) {
    log::PrintFatalLine(file + ": " + problem);
    app::Exit(app::ExitStatus::kBadSettings);
  }
  config::Install(std::move(r->config));
  return resolved;
}

// Start-up before serving, in its fixed order; ends the process on -v, -h,
// a bad option, an unusable configuration file or unusable TLS files.
void Initialise(int argc, char** argv) {
  platform::OptionSet options(argc > 0 ? argv[0] : "zandrel");
  const std::string& config_file = options.Text("c", "./etc/zandrel.yaml", "config file");
  const bool& version = options.Flag("v", "print version");
  const bool& help = options.Flag("h", "print help");
  std::string error;
  switch (options.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), error)) {
    case platform::OptionSet::Outcome::kError:
      log::PrintErrRaw(error + "\n" + options.Usage());
      app::Exit(app::ExitStatus::kBadOption);
    case platform::OptionSet::Outcome::kHelp:
      log::PrintErrRaw(options.Usage());
      app::Exit(app::ExitStatus::kOk);
    case platform::OptionSet::Outcome::kOk:
      break;
  }
  if (version) app::Exit(app::ExitStatus::kOk);
  if (help) {
    log::PrintErrRaw(options.Usage());
    app::Exit(app::ExitStatus::kOk);
  }
  settings = ReadSettings(config_file);
  settings.api.tls = app::LoadTls(settings.tls);
  scim::service::SetActiveColumn(settings.scim.active);
  security::InitTokens(settings.tokens);
  function::InitThrottle(settings.throttle);
  function::SetAccounts(settings.accounts);
  scim::service::SetBaseUrl(settings.scim.base_url, settings.Https());
  function::SetPostTarget(settings.to4a);
  function::SetMaxPosts(settings.api.outbound);
  if (settings.accounts.empty())
    log::PrintLine("no platform account configured: every login is refused");
  // Each I/O thread of the API listener gets its share of the pool.
  store::SetDbSettings(settings.database, settings.pool, settings.api.threads);
  function::Wg.Add(1);
  app::FillRoutes(settings.scim.bearer_tokens);
  app::RegisterMetrics();
}

// SIGTERM and SIGINT, blocked in every thread and taken by WatchStopSignals.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The first stop signal begins the graceful stop; a second one ends the
// process at once with status 1.
void WatchStopSignals() {
  std::thread([] {
    const sigset_t set = StopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!app::StopServing()) {
        log::PrintLine("stopping at once: second signal");
        ::_exit(app::Code(app::ExitStatus::kSecondSignal));
      }
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and the
  // signals reach only the watcher.
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  platform::TuneAllocator();
  app::RaiseDescriptorLimit();
  Initialise(argc, argv);

  const auto& cfg = config::Get();
  if (std::string error = log::MakeLogDirectory(cfg.Logger.File); !error.empty()) {
    log::PrintFatalLine(error);
    app::Exit(app::ExitStatus::kUnreadableFile);
  }
  log::InitLogger(cfg.Logger.File, cfg.Logger.Duration, "vorn:zandrel", config::GetLogLevel(),
                  cfg.Logger.JsonLines() ? log::LineFormat::kJson : log::LineFormat::kText);
  log::PrintLine("VORN zandrel version: " + std::string(global::Version));
  log::Infof("========================= VORN zandrel startup =========================");
  log::Infof("VORN zandrel version: %s %s %s", global::Version, global::BuildTime,
             global::CompilerVer);

  WatchStopSignals();
  platform::StartTrimmer(std::chrono::seconds(5));
  static const http::Mux router = app::NewRouter();
  if (!cfg.Manage.Address.empty()) {
    static const http::Mux manage_router = app::NewManageRouter();
    app::ManageListen(cfg.Manage.Address, manage_router);
  }
  log::PrintLine(cfg.Http.Ipv4.empty() ? "ipv6" : "ipv4");
  const std::string addr = app::ListenAddress(cfg.Http.Ipv4, cfg.Http.Ipv6, cfg.Http.Port);
  std::thread([addr] {
    app::HttpListen(addr, router, settings.api, config::Get().Logger.Access);
  }).detach();

  (void)store::InitDB();
  function::Wg.Wait();
  return 0;
}
