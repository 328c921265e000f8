#pragma once
// Settings applied while serving: at start, and again on each reload
// (SIGHUP), from a file that passed the check a start makes
// (CheckSettingsFile). A reload changes no connection: each part takes its
// new values as one snapshot, and a request already begun ends under the
// values it began with.
//
// What a reload applies: the listener's TLS pair (new handshakes), the HTTP
// time limits and caps, auth.accounts, auth.throttle.* (the counts stay),
// auth.tokenLifetime and auth.maxTokens (issued tokens stay valid), scim.*,
// to4a.*, logger.level, logger.access and logger.duration (from the next
// purge of old files). What it cannot (the addresses and ports, http.threads,
// manage.address, db.*, auth.tokenStore, logger.file, logger.format, turning HTTPS or the SCIM
// service on or off, to4a.maxPosts above its value at start) keeps its running value, one warning
// line for each key changed.
#include <string>

#include "config/config.h"
#include "main/settings.h"

namespace zandrel::app {

// Gives the running parts `settings`, made from `file`: during start-up,
// before the listener serves (the parts that are made at start, the tokens'
// store and the throttles, already made).
void ApplySettings(const Settings& settings, const config::YamlConfig& file);

// Remembers the settings file `path` and the settings the agent started
// with (`settings`, from the file config::Get() holds) for Reload, and adds
// the reload series to metrics::Default(), the last success being now:
//   zandrel_config_reloads_total{result="success"|"failure"}
//   zandrel_config_last_reload_success_timestamp_seconds
// Called once during start-up.
void InitReload(const std::string& path, const Settings& settings);

// Reads and checks the settings file again and applies it, announced to the
// service manager (RELOADING=1, then READY=1). A file the check refuses
// changes nothing: one error line per problem in the log, the failure
// counted. Called from one thread at a time (the signal watcher).
void Reload();

}  // namespace zandrel::app
