/*
 * Re-reads the settings file while the agent serves and hands the new values to the running
 * modules. Reload takes the lock and runs ReloadFile, which checks the file, lets KeepRunning put
 * back what cannot change, and then pushes the rest out through ApplySettings and SetServerLimits.
 * InitReload must come first, because it supplies the path and the starting settings that later
 * reloads are measured against. ApplySettings also serves start-up, so both ways in share one list
 * of setters.
 */
#include "main/reload.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "function/credential_post.h"
#include "function/login.h"
#include "log/console.h"
#include "log/logger.h"
#include "main/check.h"
#include "main/listen.h"
#include "main/routes.h"
#include "platform/metrics.h"
#include "platform/notify.h"
#include "platform/record.h"
#include "platform/text.h"
#include "scim/routes.h"
#include "security/token.h"

namespace zandrel::app {
namespace {

// What Reload compares and keeps: the file and the settings of the start.
std::string settings_path;
// Written by InitReload alone and not moved by a reload, whereas running_tls follows each reload
// that applies. With a start value of 8 posts, a reload to 4 can therefore be followed by one back
// to 8.
Settings started;
std::shared_ptr<const http::TlsContext> running_tls;  // of new handshakes; null: plain HTTP
std::mutex reload_mutex;                              // one reload at a time

struct ReloadMetrics {
  metrics::Counter& success;
  metrics::Counter& failure;
  metrics::Gauge& last_success;

  // The series are registered on the first call, which InitReload makes through MarkNow, so they
  // exist before any reload. The static is initialised once even if threads race for it.
  static ReloadMetrics& Get() {
    static ReloadMetrics m = [] {
      metrics::Registry& r = metrics::Default();
      metrics::CounterFamily& reloads = r.AddCounter(
          "zandrel_config_reloads_total", "Reloads of the settings file, by result", {"result"});
      return ReloadMetrics{
          reloads.With({"success"}), reloads.With({"failure"}),
          r.AddGauge("zandrel_config_last_reload_success_timestamp_seconds",
                     "When the settings in force were read: the start or the last reload that "
                     "applied (seconds since the epoch)")
              .With()};
    }();
    return m;
  }
  void Succeeded() {
    success.Inc();
    MarkNow();
  }
  void MarkNow() {
    last_success.Set(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
};

// The keys whose running value a reload keeps, each named when `next`
// changes it; `next_settings` are next's resolved.
std::vector<std::string> Unchangeable(const config::YamlConfig& now, const config::YamlConfig& next,
                                      const Settings& next_settings) {
  // Plain keys are compared as written in the two files; HTTPS, the SCIM tokens and the post limit
  // are compared as resolved settings, against those of the start.
  std::vector<std::string> keys;
  const auto check = [&](bool changed, std::string key) {
    if (changed) keys.push_back(std::move(key));
  };
  check(now.Http.Ipv4 != next.Http.Ipv4, "http.ipv4");
  check(now.Http.Ipv6 != next.Http.Ipv6, "http.ipv6");
  check(now.Http.Port != next.Http.Port, "http.port");
  check(now.Http.Threads != next.Http.Threads, "http.threads");
  check(started.Https() != next_settings.Https(), "http.tls (HTTPS on or off)");
  check(now.Manage.Address != next.Manage.Address, "manage.address");
  record::ForEachField<config::DbSection>([&](const auto& f) {
    check(now.Db.*(f.member) != next.Db.*(f.member), "db." + std::string(f.key));
  });
  check(now.Auth.SharedTokens() != next.Auth.SharedTokens(), "auth.tokenStore");
  check(now.Logger.File != next.Logger.File, "logger.file");
  check(now.Logger.Format != next.Logger.Format, "logger.format");
  // Only emptiness counts here: swapping one token list for another is not reported, since that
  // can be applied while serving.
  check(started.scim.bearer_tokens.empty() != next_settings.scim.bearer_tokens.empty(),
        "scim.bearerTokens (the SCIM service on or off)");
  // One-sided: with 8 at the start, 12 is reported and 5 is not.
  check(next_settings.api.outbound > started.api.outbound,
        "to4a.maxPosts (above " + std::to_string(started.api.outbound) + ")");
  return keys;
}

// Logs each problem of a refused file as one error line and counts the
// failure.
void Refuse(const std::string& path, const FileProblems& problems) {
  // Three problems give three lines but one failure counted.
  for (const std::string& problem : problems.lines) {
    const std::string line = "settings " + path + " not reloaded: " + problem;
    log::PrintLine(line);
    log::Error(line);
  }
  ReloadMetrics::Get().failure.Inc();
}

// Gives what cannot change while serving in `next` its running value, after
// one warning line per key `file` changed.
void KeepRunning(const std::string& path, const config::YamlConfig& file, Settings& next) {
  // config::Get() still holds the file of the start, as a reload does not install the new one, so
  // a key that keeps differing is warned about again on each reload.
  for (const std::string& key : Unchangeable(config::Get(), file, next)) {
    const std::string line = "settings " + path + ": " + key +
                             " cannot change while serving: the running value stays until a "
                             "restart";
    log::PrintLine("warning: " + line);
    log::Warn(line);
  }
  next.api.threads = started.api.threads;
  // With 8 at the start, a file asking for 12 runs with 8 and one asking for 5 runs with 5.
  next.api.outbound = std::min(next.api.outbound, started.api.outbound);
  // The section and its context are put back together. The context comes from running_tls because
  // an earlier reload may have replaced the pair loaded at the start.
  if (next.Https() != started.Https()) {
    next.tls = started.tls;
    next.api.tls = running_tls;
  }
  if (next.scim.bearer_tokens.empty() != started.scim.bearer_tokens.empty()) {
    next.scim.bearer_tokens = started.scim.bearer_tokens;
  }
}

// Checks the file at `path` again and applies it, or logs why not.
void ReloadFile(const std::string& path) {
  auto checked = CheckSettingsFile(path);
  const auto& warnings = checked ? checked->warnings : checked.Err().warnings;
  for (const std::string& warning : warnings) log::Warn("settings " + path + ": " + warning);
  // Leaves before any module has been given a new value.
  if (!checked) return Refuse(path, checked.Err());
  Settings next = std::move(checked->settings);
  KeepRunning(path, checked->file, next);
  // Compares context pointers, after KeepRunning may have put the running one back and before
  // running_tls is overwritten; a context that was kept is not announced again.
  if (next.api.tls != running_tls) AnnounceTls(next.tls);
  running_tls = next.api.tls;
  ApplySettings(next, checked->file);
  // Not part of ApplySettings, because at start the same limits reach the server through
  // HttpListen.
  SetServerLimits(next.api);
  ReloadMetrics::Get().Succeeded();
  log::PrintLine("settings " + path + " reloaded");
  log::Info("settings " + path + " reloaded");
}

}  // namespace

void ApplySettings(const Settings& s, const config::YamlConfig& file) {
  scim::service::SetActiveColumn(s.scim.active);
  security::SetTokenLimits(s.tokens);
  function::SetThrottleLimits(s.throttle);
  function::SetAccounts(s.accounts);
  scim::service::SetBaseUrl(s.scim.base_url, s.Https());
  function::SetPostTarget(s.to4a);
  function::SetMaxPosts(s.api.outbound);
  SetScimDigests(s.scim.bearer_tokens);
  SetAccessLines(file.Logger.Access);
  // At start this runs before InitLogger, which is given the level itself; the null check covers
  // that call.
  if (log::Elogger != nullptr) log::Elogger->SetLevel(config::LevelNumber(file.Logger.Level));
  log::SetLogDays(file.Logger.Duration);
}

void InitReload(const std::string& path, const Settings& settings) {
  std::lock_guard lock(reload_mutex);
  settings_path = path;
  started = settings;
  running_tls = settings.api.tls;
  // Sets the timestamp without counting a success, as a start is not a reload.
  ReloadMetrics::Get().MarkNow();
}

// The lock is held from reading the path to the last notification, so running_tls and the modules
// change for one reload at a time.
void Reload() {
  std::lock_guard lock(reload_mutex);
  platform::NotifyReloading();
  const std::string& path = settings_path;
  log::PrintLine("reloading settings " + path);
  // The watcher thread runs this: whatever a step throws is a refused
  // reload, never the end of the process.
  try {
    ReloadFile(path);
  } catch (...) {
    Refuse(path, FileProblems{.lines = {text::Printable(text::WhatOf(std::current_exception()))}});
  }
  // Reached after a refused reload too, so the service manager is not left waiting on the
  // reloading state.
  platform::NotifyReady();
}

}  // namespace zandrel::app
