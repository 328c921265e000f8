#include "main/check.h"

#include <crypt.h>

#include <cstdlib>
#include <utility>

#include "log/console.h"
#include "main/listen.h"
#include "platform/http/wire.h"
#include "scim/routes.h"

namespace zandrel::app {
namespace {

// Empty when `address` ("host:port") splits and its port is a number the
// listener takes (0 to 65535, 0 for one the system picks); else the reason.
std::string UnusableAddress(const std::string& address) {
  std::string host, port;
  if (std::string reason = http::wire::SplitHostPort(address, host, port); !reason.empty()) {
    return reason;
  }
  char* end = nullptr;
  const unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number > 65535) {
    return "the port must be a number from 0 to 65535, not \"" + log::Printable(port) + "\"";
  }
  return "";
}

// The problems of settings that parsed, one line each, naming the key path.
std::vector<std::string> SettingProblems(const std::string& path, const config::YamlConfig& file,
                                         const Settings& settings) {
  std::vector<std::string> lines;
  const auto add = [&](const std::string& problem) { lines.push_back(path + ": " + problem); };
  if (std::string problem = config::StartProblem(file); !problem.empty()) add(problem);
  // The column that keeps a SCIM user's `active` goes into statements: only
  // one of the fixed list.
  if (std::string problem = scim::service::CheckActiveColumn(settings.scim.active);
      !problem.empty()) {
    add(problem);
  }
  for (std::size_t i = 0; i < file.Auth.Accounts.size(); ++i) {
    if (std::string reason = UnusableHash(file.Auth.Accounts[i].PasswordHash); !reason.empty()) {
      add("auth.accounts[" + std::to_string(i) + "].passwordHash: " + reason);
    }
  }
  return lines;
}

// The listening addresses that do not parse, one line each, naming the key
// path. A start leaves them to its listeners, which end it with status 5.
std::vector<std::string> ListenProblems(const std::string& path, const config::YamlConfig& file) {
  std::vector<std::string> lines;
  if (file.Http.Port.empty()) return lines;  // a problem of its own (StartProblem)
  if (std::string reason =
          UnusableAddress(ListenAddress(file.Http.Ipv4, file.Http.Ipv6, file.Http.Port));
      !reason.empty()) {
    lines.push_back(path + ": " +
                    (file.Http.Ipv4.empty() ? "http.ipv6/http.port: " : "http.ipv4/http.port: ") +
                    reason);
  }
  if (!file.Manage.Address.empty()) {
    if (std::string reason = UnusableAddress(file.Manage.Address); !reason.empty()) {
      lines.push_back(path + ": manage.address: " + reason);
    }
  }
  return lines;
}

}  // namespace

std::string UnusableHash(const std::string& hash) {
  constexpr const char* kReason =
      "not a whole crypt(3) hash of a method this system knows (\"$6$...\" SHA-512 or "
      "\"$y$...\" yescrypt)";
  if (hash.empty() || hash[0] != '$') return kReason;
  // Hashing any password with the stored hash as its setting gives a hash of
  // the same method, salt and form: the stored one can then be matched.
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r("", hash.c_str(), data.get());
  if (hashed == nullptr || hashed[0] == '*') return kReason;
  const std::string_view got(hashed);
  const std::size_t salt_end = hash.rfind('$');
  if (got.size() != hash.size() || got.substr(0, salt_end) != hash.substr(0, salt_end)) {
    return kReason;
  }
  return "";
}

Result<std::shared_ptr<const http::TlsContext>> LoadTlsPair(const config::TlsSection& tls) {
  using Loaded = std::shared_ptr<const http::TlsContext>;
  if (tls.Cert.empty() && tls.Key.empty()) {
    if (!tls.ClientCA.empty())
      return Failure{
          "TLS settings: http.tls.clientCA is set but http.tls.cert and http.tls.key are not"};
    return Loaded{};
  }
  if (tls.Cert.empty())
    return Failure{"TLS settings: http.tls.key is set but http.tls.cert is not"};
  if (tls.Key.empty()) return Failure{"TLS settings: http.tls.cert is set but http.tls.key is not"};
  auto context = http::TlsContext::Load(tls.Cert, tls.Key, tls.ClientCA);
  if (!context) return Failure{"TLS settings: " + context.Err().Text()};
  return std::move(*context);
}

Result<CheckedFile, FileProblems> CheckSettingsFile(const std::string& path, CheckUse use) {
  config::LoadResult loaded = config::LoadConfig(path);
  if (!loaded) {
    const config::LoadFailure& failure = loaded.Err();
    return FileProblems{failure.unreadable ? ExitStatus::kUnreadableFile : ExitStatus::kBadSettings,
                        {failure.message},
                        failure.warnings};
  }
  CheckedFile checked{std::move(loaded->config), {}, std::move(loaded->warnings)};
  checked.settings = Sanitize(checked.file);
  // The status is the one a start ends with: its settings are checked
  // first, then the TLS pair loaded (only for settings that are otherwise
  // fit), then the addresses listened on.
  FileProblems problems{ExitStatus::kBadSettings,
                        SettingProblems(path, checked.file, checked.settings), checked.warnings};
  if (problems.lines.empty()) {
    if (auto tls = LoadTlsPair(checked.file.Http.Tls); tls) {
      checked.settings.api.tls = std::move(*tls);
    } else {
      problems.status = ExitStatus::kUnusableTls;
      problems.lines.push_back(tls.Err().Text());
    }
  }
  if (use == CheckUse::kWhole) {
    const std::vector<std::string> listen = ListenProblems(path, checked.file);
    if (problems.lines.empty() && !listen.empty()) problems.status = ExitStatus::kServingStopped;
    problems.lines.insert(problems.lines.end(), listen.begin(), listen.end());
  }
  if (!problems.lines.empty()) return problems;
  return checked;
}

}  // namespace zandrel::app
