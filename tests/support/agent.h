#pragma once
// The real `zandrel` process for tests: a settings file written into a
// temporary directory, the built binary started on it with its standard
// output and standard error going to files, and the process stopped by PID.
//
// Ownership: an Agent owns its process and its directory (settings file,
// output files, log directory). Destroying it sends SIGTERM, then SIGKILL if
// the process has not ended within kStopBound, reaps it and removes the
// directory. The child is also killed if the thread that started it ends
// (PR_SET_PDEATHSIG), so a test program that dies leaves no agent behind:
// start agents from the test's own thread.
//
// Threads: Start and the destructor belong to the test's thread; the read-only
// accessors (Port, Stdout, ...) may be called from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/mysql/types.h"

namespace zandrel::test {

inline constexpr std::chrono::seconds kStartBound{30};  // start-up lines and the open port
inline constexpr std::chrono::seconds kStopBound{10};   // SIGTERM to SIGKILL
inline constexpr std::chrono::seconds kRunBound{30};    // a run to completion

// A fresh directory under the system's temporary directory, removed with
// everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& Path() const { return path_; }
  // Writes `text` to Path()/name with mode 0600; the full path, or empty text
  // when writing failed.
  std::string Write(const std::string& name, std::string_view text) const;

 private:
  std::string path_;
};

// The whole content of a file; empty text when it cannot be read.
std::string ReadFile(const std::string& path);

// A crypt(3) hash of `password` with a fresh salt; `prefix` chooses the
// method ("$6$" SHA-512, "$y$" yescrypt). Empty text on failure.
std::string HashPassword(const std::string& password, const char* prefix);

// One platform account of the settings file.
struct AccountSetting {
  std::string user_name;
  std::string password_hash;
};

// What goes into the settings file. Texts are written as quoted YAML scalars,
// so any content arrives unchanged.
struct AgentConfig {
  std::string ipv4 = "127.0.0.1";
  std::string ipv6;
  std::string port;  // empty: Agent::Start picks a free loopback port
  mysql::Settings db;
  std::int64_t db_read_timeout = 0;       // seconds; 0 leaves the setting out (its default)
  std::int64_t db_lock_wait_timeout = 0;  // seconds; 0 leaves db.lockWaitTimeout out
  std::string log_level = "trace";
  std::int64_t log_days = 7;
  bool log_access = true;  // false writes logger.access: false
  std::string log_format;  // logger.format; left out when empty
  std::string to4a_url;
  std::string to4a_user;
  std::string to4a_value;
  std::vector<AccountSetting> accounts;
  std::int64_t token_lifetime = 0;  // seconds; 0 leaves auth.tokenLifetime out (its default)
  std::int64_t max_tokens = 0;      // 0 leaves auth.maxTokens out (its default)
  std::string token_store;          // empty leaves auth.tokenStore out ("memory")
  std::int64_t header_timeout = 0;  // seconds; 0 leaves http.headerTimeout out (its default)
  std::int64_t threads = 0;         // http.threads; 0 leaves it out (one per core)
  std::string tls_cert;             // http.tls.cert; left out when empty
  std::string tls_key;              // http.tls.key; left out when empty
  std::string tls_client_ca;        // http.tls.clientCA; left out when empty
  std::string to4a_ca_file;         // to4a.caFile; left out when empty
  std::string manage_address;       // manage.address; left out when empty
  std::string extra_yaml;           // appended as it is, after every section

  // The YAML text, with the logger writing to `log_file`.
  std::string Yaml(const std::string& log_file) const;
};

// Outcome of running the binary to completion.
struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit by itself in time or could not start
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs ZANDREL_BINARY with `args` in the directory `cwd` and waits for it to
// end, at most `bound` (then it is killed and status is -1).
RunResult RunZandrel(const std::vector<std::string>& args, const std::string& cwd,
                     std::chrono::seconds bound = kRunBound);

class Agent {
 public:
  // Writes the settings (mode 0600), starts the agent and waits, at most
  // kStartBound, until it printed its listener line and its port accepts
  // connections, and, with `wait_for_db`, until it printed the outcome of its
  // database connection. nullptr and `error` (with the output so far) when
  // that fails. A port that turns out to be taken meanwhile is replaced by
  // another free one, when the configuration left the choice to Start.
  static std::unique_ptr<Agent> Start(const AgentConfig& config, std::string& error,
                                      bool wait_for_db = true);

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  unsigned short Port() const { return port_; }
  // The address to reach the agent at: "127.0.0.1" or "::1".
  // (Over TLS when the settings name a certificate; Start only waits for the
  // port to accept connections.)
  const std::string& Host() const { return host_; }
  pid_t Pid() const { return pid_; }
  // The configured logger.file: the link to the current dated log file.
  const std::string& LogFile() const { return log_file_; }
  // The current log file's text once it has not grown for kLogSettle (at most
  // kStartBound): the agent writes its file on a thread of its own, a moment
  // after the lines are made.
  std::string Log() const;
  const std::string& Dir() const { return dir_->Path(); }

  // Output so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Standard output, standard error and every log file, joined: for checks
  // that a secret appears nowhere.
  std::string AllOutput() const;

  // Polls standard output, at most `bound`, until `text` appears at or after
  // byte `from`; true when it did.
  bool WaitForStdout(std::string_view text, std::size_t from = 0,
                     std::chrono::milliseconds bound = kStartBound) const;

  // True while the process has not ended.
  bool Running() const;

  // Sends `sig` to the process; false when it has ended or the call failed.
  bool Signal(int sig) const;
  // Waits at most `bound` for the process to end and reaps it: its exit
  // status, or minus the signal that ended it; nullopt while it still runs.
  // After it returned a value the agent has no process left to stop.
  std::optional<int> WaitForExit(std::chrono::milliseconds bound);

 private:
  Agent(std::unique_ptr<TempDir> dir, pid_t pid, unsigned short port, std::string host,
        std::string log_file);
  // Stops and reaps the process (idempotent); its exit status, -1 if killed.
  int Stop();

  std::unique_ptr<TempDir> dir_;
  pid_t pid_;
  unsigned short port_;
  std::string host_;
  std::string log_file_;
};

}  // namespace zandrel::test
