#pragma once
// The one check of a settings file: made by the start, by `zandrel -t` and by
// a reload (SIGHUP), so that a file one of them accepts the others accept
// too. It reads and parses the file, and checks what would end a start: the
// required keys, the values' ranges, the SCIM `active` column, the platform
// accounts' password hashes, the TLS pair (which it loads) and the listening
// addresses (that they parse). It opens no port and connects to no database.
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "main/exit_status.h"
#include "main/settings.h"
#include "platform/http/tls_context.h"
#include "platform/result.h"

namespace zandrel::app {

// A file that passed: its values, their resolved settings with the
// listener's TLS context loaded (settings.api.tls; null for plain HTTP), and
// the warnings about it (unknown keys, an unknown level), one line each.
struct CheckedFile {
  config::YamlConfig file;
  Settings settings;
  std::vector<std::string> warnings;
};

// Why a file cannot be used: the status a start ends with
// (kUnreadableFile, kBadSettings, kUnusableTls when only the TLS pair fails,
// kServingStopped when only a listening address does), every problem found
// as one line naming the file or the key path (the lines a start prints),
// and the warnings found before.
struct FileProblems {
  ExitStatus status = ExitStatus::kBadSettings;
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
  const std::string& Text() const { return lines.front(); }
};

// What the check leaves out: a start leaves the listening addresses to its
// listeners (which end it with status 5 and a line of their own when they
// cannot listen); `zandrel -t` and a reload check them here.
enum class CheckUse { kStart, kWhole };

Result<CheckedFile, FileProblems> CheckSettingsFile(const std::string& path,
                                                    CheckUse use = CheckUse::kWhole);

// The listener's TLS context from `tls`: null when neither file is set (plain
// HTTP). Fails with one line (starting "TLS settings: ") when one is set
// without the other, a file cannot be read or parsed, or the key does not
// belong to the certificate.
Result<std::shared_ptr<const http::TlsContext>> LoadTlsPair(const config::TlsSection& tls);

// Empty when `hash` is a crypt(3) hash this system can check a password
// against (its method known and its form whole), else the reason.
std::string UnusableHash(const std::string& hash);

}  // namespace zandrel::app
