// The zandrel binary's command line, exit statuses and start-up lines, by
// running the built program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

// The usage text names every option with its usage words and the default.
void ExpectUsage(const std::string& err) {
  // Looks for fragments rather than the whole text, so options may be reordered or reworded around
  // them. The full standard error is printed when one is absent.
  EXPECT_NE(err.find("-c"), std::string::npos) << err;
  EXPECT_NE(err.find("config file"), std::string::npos) << err;
  EXPECT_NE(err.find("./etc/zandrel.yaml"), std::string::npos) << err;
  EXPECT_NE(err.find("print help"), std::string::npos) << err;
  EXPECT_NE(err.find("print version"), std::string::npos) << err;
}

// A socket listening on 127.0.0.1 on a port of the system's choice; closed
// when destroyed.
class Listener {
 public:
  // A failure is not reported from here: port_ simply stays 0, so a test must check Port() before
  // relying on the socket.
  Listener() {
    // SOCK_CLOEXEC keeps the descriptor out of programs the test executes, so the port stays taken
    // by this process alone and is freed by the destructor.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: sin_port is still 0 at bind, which lets the system pick a free port, and
    // getsockname then overwrites addr with the port chosen. The && chain stops at the first call
    // that fails.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() {
    // Descriptor 0 is valid, so the test is against negative values: -1 means that no socket was
    // opened.
    if (fd_ >= 0) ::close(fd_);
  }
  unsigned short Port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

TEST(Options, VersionAndHelpEndAtOnce) {
  TempDir empty;  // no ./etc/zandrel.yaml here: the file must not be needed
  ASSERT_FALSE(empty.Path().empty());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool usage;
  };
  // The "-v before -h" row fixes the precedence: with both given in that order, the version option
  // wins and no usage text appears.
  const Case cases[] = {
      {"-v", {"-v"}, false},
      {"--v", {"--v"}, false},
      {"-v=true", {"-v=true"}, false},
      {"-v before -h", {"-v", "-h"}, false},
      {"-h", {"-h"}, true},
      {"-help", {"-help"}, true},
      {"--help", {"--help"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunZandrel(c.args, empty.Path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // A version run must leave both streams empty, while a help run writes its text to standard
    // error; standard output stays empty in both.
    if (c.usage) {
      ExpectUsage(r.err);
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(Options, WrongOptionsExitTwoWithUsage) {
  TempDir empty;
  ASSERT_FALSE(empty.Path().empty());
  // In order: an unknown option, an unknown one carrying a value, a known one lacking its
  // argument, and a switch whose value is not a boolean.
  const std::vector<std::string> cases[] = {{"-x"}, {"--nosuch=1"}, {"-c"}, {"-v=maybe"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    RunResult r = RunZandrel(args, empty.Path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    ExpectUsage(r.err);
  }
}

TEST(Options, UnusableSettingsFile) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  struct Case {
    std::string name, file_text;  // empty text: no file at all
    // 2 when the file cannot be read, 3 when it was read but its content is refused.
    int status;
    std::string line_start;
    std::string names = "";  // the line also names this (the file or the key path)
  };
  const Case cases[] = {
      {"missing file", "", 2, "Read yaml config file error: ", "no-such-file.yaml"},
      {"not YAML", "http: [unclosed\n  - : :\n", 3, "Unmarshal error: ", "settings.yaml: "},
      {"duration written as a word", "http:\n  port: 1\nlogger:\n  duration: seven\n", 3,
       "Unmarshal error: ", "settings.yaml: logger.duration: line 4: "},
      {"no port: it would listen on a port the system picks", "http:\n  ipv4: 127.0.0.1\n", 3, "",
       "http.port is missing or empty"},
      {"empty port", "http:\n  ipv4: 127.0.0.1\n  port: \"\"\n", 3, "",
       "http.port is missing or empty"},
      {"SCIM base URL not absolute", "http:\n  port: 1\nscim:\n  baseUrl: /scim/v2\n", 3,
       "Unmarshal error: ", "settings.yaml: scim.baseUrl must be an absolute http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This name is never written in the directory, so the missing-file row holds wherever it
    // stands in the table.
    std::string path = dir.Path() + "/no-such-file.yaml";
    if (!c.file_text.empty()) {
      path = dir.Write("settings.yaml", c.file_text);
      ASSERT_FALSE(path.empty());
    }
    RunResult r = RunZandrel({"-c", path}, dir.Path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.starts_with(c.line_start)) << r.out;
    EXPECT_NE(r.out.find(c.names), std::string::npos) << r.out;
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    // A service manager shows standard error: the same line is there.
    EXPECT_EQ(r.err, r.out);
  }
}

// Mistakes that do not stop the start are named, one warning line each on
// standard error, and the agent serves.
TEST(Settings, UnknownKeysAndLevelAreWarnedOf) {
  AgentConfig config = BaseConfig();
  config.log_level = "verbose";
  config.extra_yaml =
      "htp:\n"
      "  port: 1\n"
      "manage:\n"
      "  adress: 127.0.0.1:1\n";
  config.accounts = {{"platform", HashPassword("pw", "$6$")}};
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  // An unknown section is reported once by its own name: htp gives one warning and htp.port none.
  // Below a known section the full path is given, as in manage.adress.
  const std::vector<std::string> want = {
      "warning: unknown setting htp is ignored",
      "warning: unknown setting manage.adress is ignored",
      "warning: unknown logger.level \"verbose\": the level debug is used",
  };
  std::vector<std::string> got = Lines(agent->Stderr());
  std::erase(got, "");
  // Both lists are sorted because the order of the warnings is not part of the check. Comparing
  // whole vectors still catches a missing, extra or repeated line.
  std::sort(got.begin(), got.end());
  std::vector<std::string> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(got, sorted) << agent->Stderr();
  EXPECT_EQ(agent->Stdout().find("warning:"), std::string::npos) << "warnings go to standard error";
}

// The log directory is made at start (the test's agents never have one made
// for them), not readable by others; one that cannot be made ends the start.
TEST(Settings, LogDirectoryIsMadeOrTheStartEnds) {
  AgentConfig config = BaseConfig();
  config.log_level = "info";
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  struct stat st {};
  const std::string dir = std::filesystem::path(agent->LogFile()).parent_path().string();
  ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so the mode must
  // be exactly rwxr-x---.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(Lines(agent->Log()).size(), 2u) << "the banner lines";

  // A regular file stands where a parent directory is needed. Creating a directory below it fails
  // even for root, which a test based on permission bits could not promise.
  TempDir blocked;
  ASSERT_FALSE(blocked.Write("not-a-dir", "x").empty());
  // The first agent is still alive in this scope, so the second run gets a port of its own and a
  // port clash cannot be what ends it.
  config.port = std::to_string(FreeLoopbackPort());
  const std::string file =
      blocked.Write("zandrel.yaml", config.Yaml(blocked.Path() + "/not-a-dir/log/zandrel.log"));
  ASSERT_FALSE(file.empty());
  RunResult r = RunZandrel({"-c", file}, blocked.Path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot create the log directory " + blocked.Path() + "/not-a-dir"),
            std::string::npos)
      << r.err;
}

TEST(Options, ListenerFailureExitsFive) {
  Listener taken;
  ASSERT_NE(taken.Port(), 0);
  struct Case {
    std::string name, ipv4, port;
  };
  const Case cases[] = {
      {"address of another machine", "192.0.2.1", std::to_string(FreeLoopbackPort())},
      {"port already in use", "127.0.0.1", std::to_string(taken.Port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AgentConfig config = BaseConfig();
    config.ipv4 = c.ipv4;
    config.port = c.port;
    const std::string file = dir.Write("zandrel.yaml", config.Yaml(dir.Path() + "/zandrel.log"));
    ASSERT_FALSE(file.empty());
    RunResult r = RunZandrel({"-c", file}, dir.Path());
    EXPECT_EQ(r.status, 5);
    const std::string want = "进入listen,地址是: " + c.ipv4 + ":" + c.port + "\n";
    const auto listen_at = r.out.find(want);
    // The leading newline demands that the message start a line. It may be the same character that
    // ends `want`: with adjacent lines the two matches overlap by one, and listen_at is still the
    // smaller.
    const auto failed_at = r.out.find("\nListenAndServe err: ");
    ASSERT_NE(listen_at, std::string::npos) << r.out;
    // Needed before the comparison: npos is the largest size_t, so a missing failure line would
    // otherwise pass as coming later.
    ASSERT_NE(failed_at, std::string::npos) << r.out;
    EXPECT_LT(listen_at, failed_at);
    // The line that ends the start is on standard error too.
    EXPECT_TRUE(r.err.starts_with("ListenAndServe err: listen tcp ")) << r.err;
  }
}

// The start-up lines in their order, and no secret anywhere in what the agent
// writes.
class StartupLines : public ::testing::Test {
 protected:
  void Check(const Agent& agent, const AgentConfig& config, const std::string& db_line) {
    const std::vector<std::string> lines = Lines(agent.Stdout());
    // Guards the fixed indexes 0 to 3 and the begin() + 4 below. A failed ASSERT returns from
    // Check alone; the calling test carries on.
    ASSERT_GE(lines.size(), 6u) << agent.Stdout();
    EXPECT_TRUE(lines[0].starts_with("读取的yaml文件为 :{Http:{Ipv4:127.0.0.1 Ipv6: Port:" +
                                     std::to_string(agent.Port()) + " HeaderTimeout:"))
        << lines[0];
    // Stops at the DbPwd label, since what is printed after it is not fixed here; the search
    // through all output further down shows that it is not the password.
    EXPECT_NE(lines[0].find("} Db:{DbUser:zandrel DbPwd:"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1],
              "logFile=" + agent.LogFile() + ", days=7, prefix=vorn:zandrel, logLevel=trace");
    EXPECT_TRUE(lines[2].starts_with("VORN zandrel version: ")) << lines[2];
    EXPECT_EQ(lines[3], "ipv4");
    // The listener prints from its own thread while the main thread connects
    // the database, so these two lines may come in either order.
    const std::vector<std::string> rest(lines.begin() + 4, lines.end());
    const std::string listen = "进入listen,地址是: 127.0.0.1:" + std::to_string(agent.Port());
    EXPECT_EQ(std::count(rest.begin(), rest.end(), listen), 1) << agent.Stdout();
    // Matched by its start because the failure line continues with an error text. One match for
    // each line and a total of two leave no room for any other line.
    EXPECT_EQ(std::count_if(rest.begin(), rest.end(),
                            [&](const std::string& l) { return l.starts_with(db_line); }),
              1)
        << agent.Stdout();
    EXPECT_EQ(rest.size(), 2u) << agent.Stdout();

    const std::string all = agent.AllOutput();
    // Needs a non-empty password: find("") returns 0, not npos, so an empty one would fail here
    // without any leak.
    EXPECT_EQ(all.find(config.db.password), std::string::npos);
    EXPECT_EQ(all.find(config.to4a_value), std::string::npos);
    EXPECT_EQ(agent.Stderr(), "");
  }
};

TEST_F(StartupLines, WithDatabase) {
  AgentConfig config = BaseConfig();
  // A distinctive value, so that finding it in the output can hardly be a coincidence.
  config.to4a_value = "to4a-secret-Qw7";
  config.accounts = {{"platform", HashPassword("pw", "$6$")}};
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  ASSERT_FALSE(config.db.password.empty());
  Check(*agent, config, "连接数据库成功");
}

TEST_F(StartupLines, DatabaseUnreachable) {
  AgentConfig config = BaseConfig();
  config.db.port = std::to_string(FreeLoopbackPort());  // nothing listens there
  config.db.password = "db-secret-Zx9";
  config.to4a_value = "to4a-secret-Qw8";
  config.accounts = {{"platform", HashPassword("pw", "$6$")}};
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  Check(*agent, config, "connect DB failed, err:");
  // A failed database connection is reported but does not end the agent.
  EXPECT_TRUE(agent->Running());
}

TEST(Startup, BannerLinesInLogFile) {
  AgentConfig config = BaseConfig();
  config.log_level = "info";
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  const std::vector<std::string> lines = Lines(agent->Log());
  ASSERT_EQ(lines.size(), 2u) << agent->Log();
  // The start and the end of the line are checked separately, leaving whatever stands between them
  // open.
  EXPECT_TRUE(lines[0].starts_with("[vorn:zandrel] [info ] ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      ": ========================= VORN zandrel startup ========================="))
      << lines[0];
  EXPECT_NE(lines[1].find(": VORN zandrel version: "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace zandrel::test
