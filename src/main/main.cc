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
#include "main/check.h"
#include "main/exit_status.h"
#include "main/listen.h"
#include "main/manage.h"
#include "main/reload.h"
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

// The settings file checked (CheckSettingsFile). Each warning goes to
// standard error; a file that cannot be read (status 2), does not parse or
// cannot start the agent (status 3), whose TLS pair cannot be loaded
// (status 6) or, checked whole (-t), whose listening addresses do not parse
// (status 5) prints its problems, one line each on both outputs, and ends
// the process.
app::CheckedFile CheckedOrExit(const std::string& file, app::CheckUse use) {
  auto checked = app::CheckSettingsFile(file, use);
  const auto& warnings = checked ? checked->warnings : checked.Err().warnings;
  for (const std::string& warning : warnings) log::PrintErrLine("warning: " + warning);
  if (!checked) {
    for (const std::string& line : checked.Err().lines) log::PrintFatalLine(line);
    app::Exit(checked.Err().status);
  }
  return std::move(*checked);
}

// Reads the settings file: installs it as the process-wide file (config::Get,
// which only this file reads) and returns its settings, the listener's TLS
// context loaded.
app::Settings ReadSettings(const std::string& file) {
  app::CheckedFile checked = CheckedOrExit(file, app::CheckUse::kStart);
  config::Install(std::move(checked.file));
  app::AnnounceTls(config::Get().Http.Tls);
  return std::move(checked.settings);
}

// Start-up before serving, in its fixed order; ends the process on -v, -h,
// a bad option, an unusable configuration file or unusable TLS files.
void Initialise(int argc, char** argv) {
  platform::OptionSet options(argc > 0 ? argv[0] : "zandrel");
  const std::string& config_file = options.Text("c", "./etc/zandrel.yaml", "config file");
  const bool& version = options.Flag("v", "print version");
  const bool& help = options.Flag("h", "print help");
  const bool& test = options.Flag("t", "check the settings file and exit");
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
  if (test) {  // -t: the check alone, "settings FILE: ok" when it passes
    (void)CheckedOrExit(config_file, app::CheckUse::kWhole);
    log::PrintLine("settings " + config_file + ": ok");
    app::Exit(app::ExitStatus::kOk);
  }
  settings = ReadSettings(config_file);
  security::InitTokens(settings.tokens);
  function::InitThrottle(settings.throttle);
  app::ApplySettings(settings, config::Get());
  app::InitReload(config_file, settings);
  if (settings.accounts.empty())
    log::PrintLine("no platform account configured: every login is refused");
  // Each I/O thread of the API listener gets its share of the pool.
  store::SetDbSettings(settings.database, settings.pool, settings.api.threads);
  function::Wg.Add(1);
  app::FillRoutes(settings.scim.bearer_tokens);
  app::RegisterMetrics();
}

// SIGTERM and SIGINT (stop), SIGHUP (reload), blocked in every thread and
// taken by WatchSignals.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// SIGHUP reloads the settings file (app::Reload). The first stop signal
// begins the graceful stop; a second one ends the process at once with
// status 1.
void WatchSignals() {
  std::thread([] {
    const sigset_t set = WatchedSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        app::Reload();
        continue;
      }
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
  const sigset_t watched = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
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

  WatchSignals();
  platform::StartTrimmer(std::chrono::seconds(5));
  static const http::Mux router = app::NewRouter();
  if (!cfg.Manage.Address.empty()) {
    static const http::Mux manage_router = app::NewManageRouter();
    app::ManageListen(cfg.Manage.Address, manage_router);
  }
  log::PrintLine(cfg.Http.Ipv4.empty() ? "ipv6" : "ipv4");
  const std::string addr = app::ListenAddress(cfg.Http.Ipv4, cfg.Http.Ipv6, cfg.Http.Port);
  std::thread([addr] { app::HttpListen(addr, router, settings.api); }).detach();

  (void)store::InitDB();
  function::Wg.Wait();
  return 0;
}
