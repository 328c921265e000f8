#pragma once
// The agent's settings, read once from one YAML file during start-up and
// read-only afterwards (no lock needed after start-up).
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/record.h"
#include "platform/result.h"

namespace zandrel::config {

using record::F;
using record::kSecret;

// The values as the file gives them. Time limits are in seconds and the body
// memory in MiB; a missing value, zero or a negative value takes the default
// of the part that uses it (main/settings.h resolves them all, once).

// The listener's certificate and key (PEM files; the certificate file may
// hold the chain after it). Both set: the listener speaks HTTPS only; neither
// set: plain HTTP. Only the paths are kept here, never the key itself.
// ClientCA set: the listener also requires a client certificate signed by
// one of the CAs of that PEM bundle (which needs Cert and Key).
struct TlsSection {
  std::string Cert;
  std::string Key;
  std::string ClientCA;
  static constexpr auto Fields() {
    return std::tuple{F("Cert", "cert", "", &TlsSection::Cert),
                      F("Key", "key", "", &TlsSection::Key),
                      F("ClientCA", "clientCA", "", &TlsSection::ClientCA, record::kDumpIfSet)};
  }
};

struct HttpSection {
  std::string Ipv4;  // listen on this IPv4 address when set (wins over Ipv6)
  std::string Ipv6;  // IPv6 address without brackets
  std::string Port;
  std::int64_t HeaderTimeout = 0;
  std::int64_t BodyTimeout = 0;
  std::int64_t BodyDeadline = 0;
  std::int64_t IdleTimeout = 0;
  std::int64_t WriteTimeout = 0;
  std::int64_t MaxConnections = 0;  // also kept below the descriptor limit
  std::int64_t MaxConnectionsPerAddress = 0;
  std::int64_t BodyMemory = 0;
  std::int64_t Threads = 0;  // I/O threads; 0: one per core
  TlsSection Tls;
  static constexpr auto Fields() {
    return std::tuple{F("Ipv4", "ipv4", "", &HttpSection::Ipv4),
                      F("Ipv6", "ipv6", "", &HttpSection::Ipv6),
                      F("Port", "port", "", &HttpSection::Port),
                      F("HeaderTimeout", "headerTimeout", "", &HttpSection::HeaderTimeout),
                      F("BodyTimeout", "bodyTimeout", "", &HttpSection::BodyTimeout),
                      F("BodyDeadline", "bodyDeadline", "", &HttpSection::BodyDeadline),
                      F("IdleTimeout", "idleTimeout", "", &HttpSection::IdleTimeout),
                      F("WriteTimeout", "writeTimeout", "", &HttpSection::WriteTimeout),
                      F("MaxConnections", "maxConnections", "", &HttpSection::MaxConnections),
                      F("MaxConnectionsPerAddress", "maxConnectionsPerAddress", "",
                        &HttpSection::MaxConnectionsPerAddress),
                      F("BodyMemory", "bodyMemory", "", &HttpSection::BodyMemory),
                      F("Threads", "threads", "", &HttpSection::Threads),
                      F("Tls", "tls", "", &HttpSection::Tls)};
  }
};

struct DbSection {
  std::string DbUser, DbPwd, DbIp, DbPort, DbName;
  std::int64_t ConnectTimeout = 0;  // seconds
  std::int64_t ReadTimeout = 0;
  std::int64_t WriteTimeout = 0;
  std::int64_t LockWaitTimeout = 0;  // seconds a statement waits for a row lock (1205 after)
  static constexpr auto Fields() {
    return std::tuple{F("DbUser", "dbuser", "", &DbSection::DbUser),
                      F("DbPwd", "dbpwd", "", &DbSection::DbPwd, kSecret),
                      F("DbIp", "dbip", "", &DbSection::DbIp),
                      F("DbPort", "dbport", "", &DbSection::DbPort),
                      F("DbName", "dbname", "", &DbSection::DbName),
                      F("ConnectTimeout", "connectTimeout", "", &DbSection::ConnectTimeout),
                      F("ReadTimeout", "readTimeout", "", &DbSection::ReadTimeout),
                      F("WriteTimeout", "writeTimeout", "", &DbSection::WriteTimeout),
                      F("LockWaitTimeout", "lockWaitTimeout", "", &DbSection::LockWaitTimeout)};
  }
};

// How the daily file's lines are written (log::LineFormat). An empty setting
// is "text"; any other text is refused when the file is read.
inline constexpr std::string_view kLogFormatText = "text";
inline constexpr std::string_view kLogFormatJson = "json";

struct LoggerSection {
  std::string File;           // base path of the daily log files
  std::string Level;          // level name, see GetLogLevel
  std::int64_t Duration = 0;  // daily files kept; 0 or less: keep 7 days
  bool Access = true;         // an access line per request at info level
  std::string Format;         // kLogFormatText or kLogFormatJson
  static constexpr auto Fields() {
    return std::tuple{F("File", "file", "", &LoggerSection::File),
                      F("Level", "level", "", &LoggerSection::Level),
                      F("Duration", "duration", "", &LoggerSection::Duration),
                      F("Access", "access", "", &LoggerSection::Access),
                      F("Format", "format", "", &LoggerSection::Format, record::kDumpIfSet)};
  }

  // True when the lines are JSON objects.
  bool JsonLines() const { return Format == kLogFormatJson; }
};

struct To4aSection {
  std::string Url;            // where the credential post goes
  std::string Username;       // sent as "userName"
  std::string Value;          // sent as "value"; a secret
  std::int64_t MaxPosts = 0;  // posts at once; more are refused
  std::string CaFile;  // PEM file of the CAs the post trusts instead of the system's; empty: those
  static constexpr auto Fields() {
    return std::tuple{F("Url", "url", "", &To4aSection::Url),
                      F("Username", "userName", "", &To4aSection::Username),
                      F("Value", "value", "", &To4aSection::Value, kSecret),
                      F("MaxPosts", "maxPosts", "", &To4aSection::MaxPosts),
                      F("CaFile", "caFile", "", &To4aSection::CaFile)};
  }
};

// One platform account that may log in; the password is kept only as a
// crypt(3) hash ("$6$..." SHA-512 or "$y$..." yescrypt).
struct AuthAccount {
  std::string UserName;
  std::string PasswordHash;
  static constexpr auto Fields() {
    return std::tuple{F("UserName", "userName", "", &AuthAccount::UserName),
                      F("PasswordHash", "passwordHash", "", &AuthAccount::PasswordHash, kSecret)};
  }
};

// Failed logins allowed per client address (see security/throttle.h).
struct ThrottleSection {
  std::int64_t Failures = 0;  // failed logins per period before the address is refused
  std::int64_t Period = 0;    // seconds: the counting window and the length of a block
  static constexpr auto Fields() {
    return std::tuple{F("Failures", "failures", "", &ThrottleSection::Failures),
                      F("Period", "period", "", &ThrottleSection::Period)};
  }
};

// Where issued tokens live: in this process only, or in the database table
// `zandrel_token`, shared by every agent on that database. An empty setting
// is "memory"; any other text is refused when the file is read.
inline constexpr std::string_view kTokenStoreMemory = "memory";
inline constexpr std::string_view kTokenStoreDatabase = "database";

struct AuthSection {
  std::vector<AuthAccount> Accounts;
  std::int64_t TokenLifetime = 0;  // seconds a token stays valid
  std::int64_t MaxTokens = 0;      // live tokens held at most
  ThrottleSection Throttle;
  std::string TokenStore;  // kTokenStoreMemory or kTokenStoreDatabase
  static constexpr auto Fields() {
    return std::tuple{F("Accounts", "accounts", "", &AuthSection::Accounts),
                      F("TokenLifetime", "tokenLifetime", "", &AuthSection::TokenLifetime),
                      F("MaxTokens", "maxTokens", "", &AuthSection::MaxTokens),
                      F("Throttle", "throttle", "", &AuthSection::Throttle),
                      F("TokenStore", "tokenStore", "", &AuthSection::TokenStore)};
  }

  // True when tokens go to the database.
  bool SharedTokens() const { return TokenStore == kTokenStoreDatabase; }
};

// The management listener (health, metrics, the API document): plain HTTP
// without a token, so it belongs on loopback or a management network.
struct ManageSection {
  std::string Address;  // "host:port"; empty: no management listener
  static constexpr auto Fields() {
    return std::tuple{F("Address", "address", "", &ManageSection::Address)};
  }
};

// The SCIM service under /scim/v2: the SHA-256 digests (64 lowercase hex
// characters) of the bearer tokens it accepts. Empty: the service does not
// exist (its paths answer as unknown paths do).
// Where a SCIM user's `active` is kept; empty values take the defaults of
// function/scim.h (ActiveColumn), which also checks them at start-up.
struct ScimActiveSection {
  std::string Column;         // a text column of `user`
  std::string ActiveValue;    // the text written for active
  std::string InactiveValue;  // the text written for inactive, the only one read as inactive
  static constexpr auto Fields() {
    return std::tuple{F("Column", "column", "", &ScimActiveSection::Column),
                      F("ActiveValue", "activeValue", "", &ScimActiveSection::ActiveValue),
                      F("InactiveValue", "inactiveValue", "", &ScimActiveSection::InactiveValue)};
  }
};

struct ScimSection {
  std::vector<std::string> BearerTokens;
  // The service's absolute http or https URL as clients reach it, the base
  // of every location and $ref; empty: made from each request's Host.
  std::string BaseUrl;
  ScimActiveSection Active;
  static constexpr auto Fields() {
    return std::tuple{F("BearerTokens", "bearerTokens", "", &ScimSection::BearerTokens, kSecret),
                      F("BaseUrl", "baseUrl", "", &ScimSection::BaseUrl),
                      F("Active", "active", "", &ScimSection::Active)};
  }
};

struct YamlConfig {
  HttpSection Http;
  DbSection Db;
  LoggerSection Logger;
  To4aSection To4a;
  AuthSection Auth;
  ManageSection Manage;
  ScimSection Scim;
  static constexpr auto Fields() {
    return std::tuple{F("Http", "http", "", &YamlConfig::Http),
                      F("Db", "db", "", &YamlConfig::Db),
                      F("Logger", "logger", "", &YamlConfig::Logger),
                      F("To4a", "to4a", "", &YamlConfig::To4a),
                      F("Auth", "auth", "", &YamlConfig::Auth),
                      F("Manage", "manage", "", &YamlConfig::Manage),
                      F("Scim", "scim", "", &YamlConfig::Scim)};
  }
};

// The process-wide settings; filled by Install during start-up.
const YamlConfig& Get();

// Settings read from a file, with the warnings about them (keys no setting
// has, an unknown level: one line each).
struct Loaded {
  YamlConfig config;
  std::vector<std::string> warnings;
};

// Why a settings file could not be used.
struct LoadFailure {
  bool unreadable = false;  // the file could not be opened or read; else its text did not parse
  std::string message;      // the line to print, naming the file and the key path where known
  std::vector<std::string> warnings;  // those found before the text was refused
  const std::string& Text() const { return message; }
};

using LoadResult = Result<Loaded, LoadFailure>;
LoadResult LoadConfig(const std::string& path);
LoadResult ParseConfig(const std::string& text);

// What makes settings that parsed unfit to start with (a missing or empty
// http.port, on which the agent would listen on a port the system picks);
// empty when there is nothing.
std::string StartProblem(const YamlConfig& c);

// Makes `config` the process-wide settings (Get) and prints the dump line
// (secrets masked). For start-up, while no other thread reads them.
void Install(YamlConfig config);

// The dump line "读取的yaml文件为 :{...}" with every secret masked.
std::string DumpLine(const YamlConfig& c);

// Level number for a level name: trace 0 .. fatal 5, off 6, else 1 (debug).
int LevelNumber(const std::string& name);
// Level number of the configured Logger.Level.
int GetLogLevel();

}  // namespace zandrel::config
