/*
 * Runs the built binary as a child process and learns about it from outside: from the files its
 * output is appended to, its listening port and its wait status. Spawn, WaitExit and StopProcess
 * are the process layer under both RunZandrel, which runs to completion, and Agent, which keeps a
 * process alive for a test. Agent::Start renders the settings as YAML into a fresh directory,
 * spawns the binary there and polls until it is ready. The Agent methods that touch the process
 * share pid_, which turns to -1 once the exit status is collected, so that a reused process id is
 * never signalled.
 */
#include "support/agent.h"

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/mariadb.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPollStep = 20ms;
// Start searches the agent's standard output for these texts byte for byte. If the binary's
// wording changes without them, Start waits out kStartBound and fails.
constexpr std::string_view kListenLine = "进入listen,地址是: ";
constexpr std::string_view kDbUp = "连接数据库成功";
constexpr std::string_view kDbDown = "connect DB failed, err:";

// A YAML double-quoted scalar holding `text` unchanged.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only the quote and the backslash need escaping here: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Starts `argv` in `cwd` with standard output and standard error appended to
// the two files; the child is killed when the calling thread ends. -1 when
// the process could not be made.
pid_t Spawn(const std::vector<std::string>& args, const std::string& cwd,
            const std::string& out_path, const std::string& err_path) {
  // execv wants writable char pointers, so the arguments are copied. The copies and the pointer
  // array are built before fork because the child must not allocate memory.
  std::vector<std::string> texts = args;
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal only covers a parent that ends after prctl. One that ended between fork and
  // prctl shows up as a changed parent id.
  if (::getppid() != parent) ::_exit(127);  // the parent is gone already
  // The output files are opened before chdir, so relative paths resolve against the caller's
  // directory and not `cwd`.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int in = ::open("/dev/null", O_RDONLY);
  // A failure in the child cannot reach Spawn's return value; the parent sees it later as exit
  // status 127.
  if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Waits for `pid` at most `bound`; its exit status, or nullopt when it is
// still running (or ended by a signal: then -1).
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    // The process is looked at before the clock, so even a bound of zero collects a child that has
    // already ended.
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0 && errno != EINTR) return -1;  // not our child any more
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

// SIGTERM, then SIGKILL after kStopBound; reaps the process.
int StopProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  // A child that ended earlier but was not reaped ignores the SIGTERM and still yields its own
  // exit status here. Start depends on this to recognise a taken port.
  if (auto status = WaitExit(pid, kStopBound)) return *status;
  ::kill(pid, SIGKILL);
  return WaitExit(pid, kStopBound).value_or(-1);
}

bool Accepts(unsigned short port, const std::string& host) {
  // The temporary Client closes its connection as soon as the expression ends; nothing is sent on
  // it.
  return Client(port, host).Connected();
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zandrel-agent-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, hence the writable string. On failure path_
  // stays empty, which is what callers test.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, std::string_view text) const {
  const std::string path = path_ + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  // The mode passed to open applies only to a file being created and is reduced by the umask;
  // fchmod sets exactly 0600 on an existing file too.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take only part of the text, so the written prefix is dropped and the rest is tried
  // again.
  while (ok && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) text.remove_prefix(static_cast<std::size_t>(n));
  }
  // close stands first so that it also runs after a failed write. Its own failure counts too, as
  // it can report a late write error.
  ok = ::close(fd) == 0 && ok;
  return ok ? path : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // For a file that did not open this inserts nothing, so a missing file and an empty one give the
  // same result.
  text << in.rdbuf();
  return text.str();
}

std::string HashPassword(const std::string& password, const char* prefix) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A count of 0 selects the method's default cost, and null random bytes let the library draw the
  // salt from the system.
  if (crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  // crypt_data is large, so it lives on the heap; make_unique also zeroes it, which crypt_r needs
  // before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password.c_str(), salt, data.get());
  // libcrypt may report failure as a text starting with '*' instead of a null pointer.
  if (hashed == nullptr || hashed[0] == '*') return "";
  return hashed;
}

std::string AgentConfig::Yaml(const std::string& log_file) const {
  std::ostringstream y;
  y << "http:\n"
    << "  ipv4: " << Quoted(ipv4) << "\n"
    << "  ipv6: " << Quoted(ipv6) << "\n"
    << "  port: " << Quoted(port) << "\n";
  if (header_timeout > 0) y << "  headerTimeout: " << header_timeout << "\n";
  if (threads > 0) y << "  threads: " << threads << "\n";
  // The heading appears if one of the three is set, so a test can also write an incomplete tls
  // section.
  if (!tls_cert.empty() || !tls_key.empty() || !tls_client_ca.empty()) {
    y << "  tls:\n";
    if (!tls_cert.empty()) y << "    cert: " << Quoted(tls_cert) << "\n";
    if (!tls_key.empty()) y << "    key: " << Quoted(tls_key) << "\n";
    if (!tls_client_ca.empty()) y << "    clientCA: " << Quoted(tls_client_ca) << "\n";
  }
  y << "db:\n"
    << "  dbuser: " << Quoted(db.user) << "\n"
    << "  dbpwd: " << Quoted(db.password) << "\n"
    << "  dbip: " << Quoted(db.host) << "\n"
    << "  dbport: " << Quoted(db.port) << "\n"
    << "  dbname: " << Quoted(db.database) << "\n";
  if (db_read_timeout > 0) y << "  readTimeout: " << db_read_timeout << "\n";
  if (db_lock_wait_timeout > 0) y << "  lockWaitTimeout: " << db_lock_wait_timeout << "\n";
  y << "logger:\n"
    << "  file: " << Quoted(log_file) << "\n"
    << "  level: " << Quoted(log_level) << "\n"
    << "  duration: " << log_days << "\n";
  if (!log_access) y << "  access: false\n";
  if (!log_format.empty()) y << "  format: " << Quoted(log_format) << "\n";
  y << "to4a:\n"
    << "  url: " << Quoted(to4a_url) << "\n"
    << "  userName: " << Quoted(to4a_user) << "\n"
    << "  value: " << Quoted(to4a_value) << "\n";
  if (!to4a_ca_file.empty()) y << "  caFile: " << Quoted(to4a_ca_file) << "\n";
  if (!manage_address.empty()) y << "manage:\n  address: " << Quoted(manage_address) << "\n";
  y << "auth:\n";
  if (token_lifetime > 0) y << "  tokenLifetime: " << token_lifetime << "\n";
  if (max_tokens > 0) y << "  maxTokens: " << max_tokens << "\n";
  if (!token_store.empty()) y << "  tokenStore: " << Quoted(token_store) << "\n";
  // An explicit [] keeps the value a list; a bare "accounts:" would be null in YAML.
  if (accounts.empty()) {
    y << "  accounts: []\n";
  } else {
    y << "  accounts:\n";
    for (const auto& a : accounts) {
      y << "    - userName: " << Quoted(a.user_name) << "\n"
        << "      passwordHash: " << Quoted(a.password_hash) << "\n";
    }
  }
  // This follows the auth section directly: lines indented by two spaces continue auth, unindented
  // ones start a new top-level key.
  y << extra_yaml;
  return y.str();
}

RunResult RunZandrel(const std::vector<std::string>& args, const std::string& cwd,
                     std::chrono::seconds bound) {
  RunResult result;
  TempDir out_dir;
  if (out_dir.Path().empty()) return result;
  const std::string out = out_dir.Path() + "/stdout";
  const std::string err = out_dir.Path() + "/stderr";
  std::vector<std::string> argv = {ZANDREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = Spawn(argv, cwd, out, err);
  if (pid < 0) return result;
  if (auto status = WaitExit(pid, bound)) {
    result.status = *status;
  } else {
    // The status is dropped on purpose: a run that timed out keeps -1 even if it then exits
    // cleanly on SIGTERM.
    StopProcess(pid);
  }
  // The process has ended by now, so the files are complete; they must be read before out_dir
  // removes them.
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

std::unique_ptr<Agent> Agent::Start(const AgentConfig& config, std::string& error,
                                    bool wait_for_db) {
  constexpr int kPortTries = 3;
  // Each pass returns except when the port was taken, so there are at most kPortTries starts. The
  // directory is new each time, because Spawn appends and old output would look like the new
  // process's.
  for (int attempt = 1;; ++attempt) {
    auto dir = std::make_unique<TempDir>();
    // The log directory is left to the agent, which makes it at start.
    if (dir->Path().empty()) {
      error = "cannot create the agent's directory";
      return nullptr;
    }
    AgentConfig settings = config;
    // Only the copy gets the port. config.port stays empty, which lets the next attempt pick
    // another and marks the choice as Start's own.
    if (settings.port.empty()) settings.port = std::to_string(FreeLoopbackPort());
    const std::string log_file = dir->Path() + "/log/zandrel.log";
    const std::string file = dir->Write("zandrel.yaml", settings.Yaml(log_file));
    if (file.empty()) {
      error = "cannot write the settings file";
      return nullptr;
    }
    const pid_t pid = Spawn({ZANDREL_BINARY, "-c", file}, dir->Path(), dir->Path() + "/stdout",
                            dir->Path() + "/stderr");
    if (pid < 0) {
      error = "cannot start " + std::string(ZANDREL_BINARY);
      return nullptr;
    }
    const std::string host = settings.ipv4.empty() ? "::1" : settings.ipv4;
    unsigned short port = 0;
    std::from_chars(settings.port.data(), settings.port.data() + settings.port.size(), port);
    // From here the Agent owns the process and directory, so an early return stops the one and
    // removes the other.
    std::unique_ptr<Agent> agent(new Agent(std::move(dir), pid, port, host, log_file));
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    bool ready = false;
    while (agent->Running() && std::chrono::steady_clock::now() < deadline) {
      const std::string out = agent->Stdout();
      // Either outcome will do: an agent that could not reach its database still counts as
      // started.
      const bool db_done = !wait_for_db || out.find(kDbUp) != std::string::npos ||
                           out.find(kDbDown) != std::string::npos;
      if (out.find(kListenLine) != std::string::npos && db_done && Accepts(agent->port_, host)) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    if (ready) return agent;
    // Stopping comes before reading, so that the output is final and the exit status is known.
    const int status = agent->Stop();
    const std::string out = agent->Stdout();
    const bool port_taken = status == 5 && out.find("already in use") != std::string::npos;
    if (port_taken && config.port.empty() && attempt < kPortTries) continue;
    error = "agent not ready (exit status " + std::to_string(status) + "); stdout:\n" + out +
            "\nstderr:\n" + agent->Stderr();
    return nullptr;
  }
}

Agent::Agent(std::unique_ptr<TempDir> dir, pid_t pid, unsigned short port, std::string host,
             std::string log_file)
    : dir_(std::move(dir)),
      pid_(pid),
      port_(port),
      host_(std::move(host)),
      log_file_(std::move(log_file)) {}

// The body runs before the members are destroyed, so the process is gone when dir_ removes its
// files.
Agent::~Agent() { Stop(); }

int Agent::Stop() {
  if (pid_ <= 0) return -1;
  const int status = StopProcess(pid_);
  pid_ = -1;
  return status;
}

std::string Agent::Stdout() const { return ReadFile(Dir() + "/stdout"); }
std::string Agent::Stderr() const { return ReadFile(Dir() + "/stderr"); }

std::string Agent::Log() const {
  constexpr auto kLogSettle = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  std::string text = ReadFile(log_file_);
  for (;;) {
    // Two equal readings this far apart mean the file has settled, so a call takes at least
    // kLogSettle. An empty or absent file settles as empty text.
    std::this_thread::sleep_for(kLogSettle);
    std::string again = ReadFile(log_file_);
    if (again == text || std::chrono::steady_clock::now() >= deadline) return again;
    text = std::move(again);
  }
}

std::string Agent::AllOutput() const {
  (void)Log();  // lines still on their way to the file
  std::string all = Stdout() + Stderr();
  std::error_code ec;
  // With `ec` a missing log directory gives an empty loop instead of an exception. is_regular_file
  // follows links, so a linked log file may be added twice; search this text, don't count in it.
  for (const auto& entry : std::filesystem::directory_iterator(Dir() + "/log", ec)) {
    if (entry.is_regular_file(ec)) all += ReadFile(entry.path().string());
  }
  return all;
}

bool Agent::WaitForStdout(std::string_view text, std::size_t from,
                          std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const std::string out = Stdout();
    // Passing the size of an earlier Stdout() as `from` finds only text printed since then.
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool Agent::Running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT: look without reaping, so that Stop still collects the status.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  // With WNOHANG, waitid succeeds and leaves si_pid at 0 while the child has not ended.
  return info.si_pid == 0;
}

// The test on pid_ matters: kill with -1 would signal every process the user may signal.
bool Agent::Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

std::optional<int> Agent::WaitForExit(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      // Unlike WaitExit this keeps the signal apart: a process ended by SIGKILL gives -9.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace zandrel::test
