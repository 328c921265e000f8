/*
 * Runs a database server for tests by spawning a shell script that works in a temporary directory.
 * Start makes the directory, picks a port, runs the script and then reads back the password that
 * Settings hands out. Stop, Restart and the destructor go through the same RunScript, which blocks
 * until the script exits. An empty dir_ means there is nothing to stop or remove.
 */
#include "support/mariadb.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace zandrel::test {
namespace {

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zandrel-db-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return "";
  return std::string(buf.data());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The environment of this process with ZANDREL_DB_PASSWORD set or removed.
std::vector<std::string> ScriptEnvironment(const std::optional<std::string>& password) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An inherited entry is dropped even when no password is given, so the script never picks up
    // one from the caller's shell.
    if (entry.starts_with("ZANDREL_DB_PASSWORD=")) continue;
    env.emplace_back(entry);
  }
  if (password) env.push_back("ZANDREL_DB_PASSWORD=" + *password);
  return env;
}

// The pointers borrow from `texts`, which must stay alive and unchanged until the spawn; the null
// at the end marks where the array stops.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then writes the chosen port into addr. A result of
  // 0 means failure, and Start checks for it.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

MariaDb::MariaDb(std::string dir, int port, bool sample, std::optional<std::string> password)
    : dir_(std::move(dir)), port_(port), sample_(sample), password_(std::move(password)) {}

std::unique_ptr<MariaDb> MariaDb::Start(const MariaDbOptions& options, std::string& error) {
  std::string dir = MakeTempDir();
  if (dir.empty()) {
    error = "cannot create a temporary directory";
    return nullptr;
  }
  int port = options.port != 0 ? options.port : FreeLoopbackPort();
  std::unique_ptr<MariaDb> db(new MariaDb(dir, port, options.sample, options.password));
  if (port == 0 || !db->RunScript(true)) {
    error =
        "scripts/mariadb.sh start failed; see " + dir + "/script.log and " + dir + "/mysqld.log";
    // With dir_ empty the destructor returns early, so the logs named in the error survive.
    db->dir_.clear();  // keep the directory for a look
    return nullptr;
  }
  db->effective_password_ = ReadFile(dir + "/dbpassword");
  return db;
}

MariaDb::~MariaDb() {
  if (dir_.empty()) return;
  RunScript(false);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool MariaDb::Stop() { return RunScript(false); }
// Passes the same directory, port and password_ again; effective_password_ keeps the value read in
// Start.
bool MariaDb::Restart() { return RunScript(true); }

mysql::Settings MariaDb::Settings() const {
  return mysql::Settings{"zandrel", effective_password_, "127.0.0.1", std::to_string(port_),
                         "zandrel"};
}

bool MariaDb::RunScript(bool start) {
  std::vector<std::string> args = {"/bin/bash",
                                   std::string(ZANDREL_SOURCE_DIR) + "/scripts/mariadb.sh"};
  if (start) {
    // With port 3307 and no sample, the script gets: start, the directory, 3307, --no-sample.
    args.insert(args.end(), {"start", dir_, std::to_string(port_)});
    if (!sample_) args.emplace_back("--no-sample");
  } else {
    args.insert(args.end(), {"stop", dir_});
  }
  std::vector<std::string> env = ScriptEnvironment(password_);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  // The script's progress lines go to a file, so that tests reading standard
  // output see only the agent's own lines; its errors stay on standard error.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = dir_ + "/script.log";
  // Appending keeps the output of earlier starts and stops in the same log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait while the script still runs, so EINTR waits again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A script killed by a signal counts as failed, like a nonzero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zandrel::test
