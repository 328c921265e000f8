// No secret anywhere it could leak: the agent's standard output, standard
// error and log files after logins (good and bad), account and role requests
// and a credential post; lockbox's output with its keys in the environment;
// and the command lines of every process of the test's user while the agent
// serves. Also the mode of the daily log file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_env.h"
#include "support/mariadb.h"

extern char** environ;

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUsers = "/api/rest/aaaa/v1/security/users";
constexpr const char* kRoles = "/api/rest/aaaa/v1/security/roles";
constexpr const char* kPlatformPassword = "Pl4tform-S3cret-pw!";
constexpr const char* kWrongPassword = "Wr0ng-but-S3cret-guess";
constexpr const char* kTo4aValue = "To4a-S3cret-value-7731";
constexpr const char* kFileKey = "5e3c9a7b1d2f4e6a8c0b9d7f5a3e1c24";
constexpr const char* kIvKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The secrets found in `text` (compared without case: keys are hex digits).
std::vector<std::string> Leaked(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  const std::string lower = Lower(text);
  for (const std::string& s : secrets) {
    if (!s.empty() && lower.find(Lower(s)) != std::string::npos) found.push_back(s);
  }
  return found;
}

// The command line of every process of this user, with its pid, NULs shown
// as spaces.
std::vector<std::pair<int, std::string>> CommandLines() {
  std::vector<std::pair<int, std::string>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    std::string cmd = ReadFile(entry.path().string() + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out.emplace_back(std::stoi(name), cmd);
  }
  return out;
}

// The pids whose parent is `parent`.
std::vector<int> Children(pid_t parent) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = -1;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return out;
}

// Polls the agent's log files, at most 5 s, until `text` shows.
bool WaitForLog(const Agent& agent, const std::string& text) {
  return PollUntil([&] { return agent.AllOutput().find(text) != std::string::npos; }, 5s);
}

// The lockbox binary, built beside the agent.
std::string LockboxBinary() {
  return (fs::path(ZANDREL_BINARY).parent_path() / "lockbox" / "lockbox").string();
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs lockbox with `args` in `dir`, its keys in the environment only.
ToolRun RunLockbox(const std::vector<std::string>& args, const std::string& dir,
                   const std::string& file_key, const std::string& iv_key) {
  ToolRun run;
  std::vector<std::string> texts = {LockboxBinary()};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = {"LOCKBOX_FILE_KEY=" + file_key, "LOCKBOX_IV_KEY=" + iv_key};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("LOCKBOX_")) env_texts.emplace_back(v);
  }
  std::vector<char*> envp;
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  const std::string out = dir + "/lockbox.out", err = dir + "/lockbox.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

TEST(Secrets, AgentPrintsAndLogsNoSecret) {
  AgentConfig config = BaseConfig();
  ASSERT_FALSE(config.db.password.empty());
  const std::string hash = HashPassword(kPlatformPassword, "$6$");
  config.accounts = {{"platform", hash}};
  config.port = std::to_string(FreeLoopbackPort());
  // The credential post goes to the agent's own /test route.
  config.to4a_url = "http://127.0.0.1:" + config.port + "/test";
  config.to4a_user = "agent-user";
  config.to4a_value = kTo4aValue;
  config.log_level = "trace";  // the most the agent ever writes
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);

  std::vector<std::string> secrets = {config.db.password, kPlatformPassword, hash, kTo4aValue,
                                      kWrongPassword};
  const std::string head = R"({"X-Subject-Token":")";
  std::string token;
  for (int i = 0; i < 3; ++i) {
    Reply login =
        Post(*agent, kLoginPath,
             std::string(R"({"userName":"platform","value":")") + kPlatformPassword + "\"}");
    ASSERT_TRUE(login.body.starts_with(head)) << login.body;
    token = login.body.substr(head.size(), 36);
    secrets.push_back(token);
  }
  // Failures: a wrong password, an unknown user, a bad body.
  Post(*agent, kLoginPath,
       std::string(R"({"userName":"platform","value":")") + kWrongPassword + "\"}");
  Post(*agent, kLoginPath,
       std::string(R"({"userName":"nobody","value":")") + kWrongPassword + "\"}");
  Post(*agent, kLoginPath, std::string(R"({"userName":"platform","value":)") + kWrongPassword);

  const std::string header = "AccessToken: " + token + "\r\n";
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    return Exchange(agent->Port(), MakeRequest(method, target, body, header), agent->Host());
  };
  EXPECT_EQ(call("GET", std::string(kUsers) + "/u1001", "").Status(), 200);
  EXPECT_EQ(call("GET", kUsers, "").Status(), 200);
  EXPECT_EQ(call("POST", kUsers, R"({"accounts":[{"accid":"sec-1","name":"s"}]})").Status(), 200);
  EXPECT_EQ(call("PUT", kUsers, R"({"accounts":[{"accid":"sec-1","mobile":"1"}]})").Status(), 200);
  EXPECT_EQ(call("DELETE", kUsers, R"({"accounts":[{"accid":"sec-1"}]})").Status(), 200);
  EXPECT_EQ(
      call("POST", kRoles, R"({"roles":[{"role_id":"sec-r","accounts":[{"accid":"u1001"}]}]})")
          .Status(),
      200);
  EXPECT_EQ(call("DELETE", kRoles, R"({"roles":[{"role_id":"sec-r"}]})").Status(), 200);
  // A token with one character changed is refused; the refusal prints nothing of it.
  Reply forged =
      Exchange(agent->Port(),
               MakeRequest("GET", kUsers, "", "AccessToken: " + token.substr(0, 35) + "x\r\n"),
               agent->Host());
  EXPECT_EQ(forged.Status(), 401);

  // The credential post, and the agent's /test receiving it.
  const std::size_t from = agent->Stdout().size();
  EXPECT_EQ(agent->AllOutput().find("application/json;charset=UTF-8"), std::string::npos);
  Reply check = Get(*agent, "/v1/security/authentication/check");
  EXPECT_EQ(check.Status(), 200);
  // The post arrived: its trace (the only request labelled JSON) is logged.
  EXPECT_TRUE(WaitForLog(*agent, "application/json;charset=UTF-8"))
      << "no credential post reached /test; output:\n"
      << agent->Stdout().substr(from);

  // While the agent serves: it has started no process, and no process of
  // this user carries a secret on its command line.
  EXPECT_TRUE(Children(agent->Pid()).empty());
  int scanned = 0;
  for (const auto& [pid, cmd] : CommandLines()) {
    ++scanned;
    EXPECT_TRUE(Leaked(cmd, secrets).empty()) << "pid " << pid << ": " << cmd;
  }
  std::printf("[ figures  ] command lines scanned: %d\n", scanned);

  const std::string all = agent->AllOutput();
  EXPECT_FALSE(all.empty());
  for (const std::string& s : Leaked(all, secrets)) ADD_FAILURE() << "secret in the output: " << s;
  // The token mask shows the trace ran over the token header.
  EXPECT_NE(all.find("AccessToken:"), std::string::npos);
}

TEST(Secrets, LockboxPrintsNoKey) {
  ASSERT_TRUE(fs::exists(LockboxBinary())) << "build the lockbox target: " << LockboxBinary();
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  ASSERT_FALSE(dir.Write("plain.txt", "some text to encrypt\n").empty());
  ASSERT_FALSE(dir.Write("broken.aes", "not a cipher text").empty());
  const std::string wrong_key = "ffeeddccbbaa99887766554433221100";
  struct Step {
    std::vector<std::string> args;
    std::string file_key, iv_key;
  };
  const std::vector<Step> steps = {
      {{"en", "plain.txt", "plain.aes"}, kFileKey, kIvKey},
      {{"de", "plain.aes", "plain.back"}, kFileKey, kIvKey},
      {{"eniv", "plain.txt", "plain.iv"}, kFileKey, kIvKey},
      {{"deiv", "plain.iv", "plain.ivback"}, kFileKey, kIvKey},
      {{"de", "plain.aes", "wrong.out"}, wrong_key, kIvKey},   // wrong key: fails
      {{"de", "broken.aes", "broken.out"}, kFileKey, kIvKey},  // damaged input: fails
      {{"en", "missing.txt", "x.out"}, kFileKey, kIvKey},
      {{"en", "plain.txt", "short.out"}, "abc", kIvKey},  // key of the wrong length
      {{"bogus"}, kFileKey, kIvKey},
      {{}, kFileKey, kIvKey},
  };
  const std::vector<std::string> secrets = {kFileKey, kIvKey, wrong_key};
  for (const Step& step : steps) {
    std::string label;
    for (const auto& a : step.args) label += a + " ";
    SCOPED_TRACE("lockbox " + label);
    const ToolRun run = RunLockbox(step.args, dir.Path(), step.file_key, step.iv_key);
    EXPECT_EQ(run.status, 0);
    for (const std::string& s : Leaked(run.out + run.err, secrets)) {
      ADD_FAILURE() << "key in the output: " << s << "\n" << run.out << run.err;
    }
  }
  EXPECT_EQ(ReadFile(dir.Path() + "/plain.back"), "some text to encrypt\n");
  EXPECT_EQ(ReadFile(dir.Path() + "/plain.ivback"), "some text to encrypt\n");
}

// The daily log file holds request traces: nobody but its owner (and its
// group) may read it.
TEST(Secrets, DailyLogFileIsNotReadableByOthers) {
  AgentConfig config = BaseConfig();
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  (void)agent->Log();  // the banner lines reach the file
  const fs::path file = fs::canonical(agent->LogFile());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  std::printf("[ figures  ] daily log file %s mode %03o\n", file.c_str(), st.st_mode & 0777);
  EXPECT_EQ(st.st_mode & S_IROTH, 0u) << "world-readable";
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
}

}  // namespace
}  // namespace zandrel::test
