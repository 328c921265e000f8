// The settings the parts take: the file's values where it gives them, the
// parts' own defaults elsewhere, and the lock wait kept below the read limit.
#include "main/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace zandrel::app {
namespace {

using std::chrono::seconds;

// Returns a value, so it cannot use ASSERT, which needs a void function. Text that does not parse
// is recorded as a failure and the caller goes on with an empty config; look at this message first
// when later checks fail as well.
config::YamlConfig Parsed(const std::string& text) {
  config::LoadResult r = config::ParseConfig(text);
  EXPECT_TRUE(r.Ok()) << (r ? "" : r.Err().message);
  return r ? r->config : config::YamlConfig{};
}

// The defaults as the README's settings table documents them, for a file
// that leaves every number out and for one that sets each to zero or less.
TEST(Settings, LeftOutZeroOrNegativeTakeTheDocumentedDefaults) {
  const char* zero_or_negative = R"(http:
  headerTimeout: 0
  bodyTimeout: -1
  bodyDeadline: 0
  idleTimeout: -5
  writeTimeout: 0
  maxConnections: -1
  maxConnectionsPerAddress: 0
  bodyMemory: -256
  threads: -2
db:
  connectTimeout: 0
  readTimeout: -30
  writeTimeout: 0
  lockWaitTimeout: -20
to4a:
  maxPosts: 0
auth:
  tokenLifetime: -1
  maxTokens: 0
  throttle:
    failures: -10
    period: 0
)";
  // Takes a duration of any unit and cuts it down to whole seconds, so a default with a fraction
  // would lose it here.
  const auto secs = [](auto d) { return std::chrono::duration_cast<seconds>(d).count(); };
  // hardware_concurrency may return 0 when the count is not known; at least one thread is expected
  // then.
  const std::int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  constexpr std::int64_t kMiB = 1 << 20;
  // An empty file and one full of zeros and negatives must end in the same settings, so both are
  // held against one table.
  for (const char* text : {"", zero_or_negative}) {
    SCOPED_TRACE(text);
    const Settings s = Sanitize(Parsed(text));
    struct Documented {
      const char* key;
      std::int64_t got, want;
    };
    // The casts are needed because brace initialisation refuses to narrow an unsigned count to
    // int64 silently. Body memory is given in MiB in the file but held in bytes, so the default of
    // 256 becomes 268435456. The body limit and the number of database connections are set by
    // neither text. The lock wait of 20 needs no cut, being below the read limit of 30.
    const Documented documented[] = {
        {"http.headerTimeout", secs(s.api.header_timeout), 10},
        {"http.bodyTimeout", secs(s.api.body_timeout), 30},
        {"http.bodyDeadline", secs(s.api.body_deadline), 60},
        {"http.idleTimeout", secs(s.api.idle_timeout), 60},
        {"http.writeTimeout", secs(s.api.write_timeout), 30},
        {"http.maxConnections", std::int64_t(s.api.max_connections), 10'000},
        {"http.maxConnectionsPerAddress", std::int64_t(s.api.max_connections_per_address), 256},
        {"http.bodyMemory", std::int64_t(s.api.body_memory), 256 * kMiB},
        {"http.threads: one per core", std::int64_t(s.api.threads), cores},
        {"default body limit", std::int64_t(s.api.body_limit), 32 * kMiB},
        {"db.connectTimeout", secs(s.pool.connect_timeout), 5},
        {"db.readTimeout", secs(s.pool.read_timeout), 30},
        {"db.writeTimeout", secs(s.pool.write_timeout), 30},
        {"db.lockWaitTimeout", secs(s.pool.lock_wait_timeout), 20},
        {"database connections", std::int64_t(s.pool.max_open), 20},
        {"to4a.maxPosts", std::int64_t(s.api.outbound), 4},
        {"auth.tokenLifetime", secs(s.tokens.lifetime), 3600},
        {"auth.maxTokens", std::int64_t(s.tokens.max_tokens), 10'000},
        {"auth.throttle.failures", s.throttle.failures, 10},
        {"auth.throttle.period", secs(s.throttle.period), 60},
    };
    for (const Documented& d : documented) {
      SCOPED_TRACE(d.key);
      EXPECT_EQ(d.got, d.want);
    }
    EXPECT_FALSE(s.tokens.shared) << "auth.tokenStore: memory";
    EXPECT_FALSE(s.Https()) << "http.tls: plain HTTP";
    EXPECT_TRUE(s.accounts.empty());
    EXPECT_TRUE(s.scim.bearer_tokens.empty()) << "no SCIM service";
  }
}

// Each number in the file is used once, from 3 to 19, so a value that lands in the wrong field
// shows up as a mismatch. A new number setting should get an unused number too. The lock wait is
// left out, as it depends on the read limit and has its own test below.
TEST(Settings, GivenValuesReachTheirParts) {
  const Settings s = Sanitize(Parsed(R"(http:
  headerTimeout: 3
  bodyTimeout: 4
  bodyDeadline: 5
  idleTimeout: 6
  writeTimeout: 7
  maxConnections: 8
  maxConnectionsPerAddress: 9
  bodyMemory: 10
  threads: 19
  tls:
    cert: /etc/zandrel/api.crt
    key: /etc/zandrel/api.key
db:
  dbuser: u
  dbpwd: p
  dbip: h
  dbport: "3307"
  dbname: d
  connectTimeout: 11
  readTimeout: 12
  writeTimeout: 13
to4a:
  maxPosts: 14
  url: https://platform.example/check
  userName: agent
  value: s3cret
  caFile: /etc/zandrel/ca.pem
auth:
  accounts:
    - userName: admin
      passwordHash: $6$salt$hash
  tokenLifetime: 15
  maxTokens: 16
  tokenStore: database
  throttle:
    failures: 17
    period: 18
scim:
  bearerTokens:
    - aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
    - 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
)"));
  EXPECT_EQ(s.api.header_timeout, seconds(3));
  EXPECT_EQ(s.api.body_timeout, seconds(4));
  EXPECT_EQ(s.api.body_deadline, seconds(5));
  EXPECT_EQ(s.api.idle_timeout, seconds(6));
  EXPECT_EQ(s.api.write_timeout, seconds(7));
  EXPECT_EQ(s.api.max_connections, 8u);
  EXPECT_EQ(s.api.max_connections_per_address, 9u);
  // The file's 10 is in MiB: 10 << 20 is 10485760 bytes.
  EXPECT_EQ(s.api.body_memory, 10u << 20);
  EXPECT_EQ(s.api.threads, 19u);
  EXPECT_EQ(s.api.outbound, 14u);
  EXPECT_EQ(s.database.user, "u");
  EXPECT_EQ(s.database.password, "p");
  EXPECT_EQ(s.database.host, "h");
  // The port is text, which is why the file above puts it in quotes.
  EXPECT_EQ(s.database.port, "3307");
  EXPECT_EQ(s.database.database, "d");
  EXPECT_EQ(s.pool.connect_timeout, seconds(11));
  EXPECT_EQ(s.pool.read_timeout, seconds(12));
  EXPECT_EQ(s.pool.write_timeout, seconds(13));
  EXPECT_EQ(s.tokens.lifetime, seconds(15));
  EXPECT_EQ(s.tokens.max_tokens, 16u);
  // "database" as the token store is what makes the tokens shared; the default, memory, gave false
  // in the test above.
  EXPECT_TRUE(s.tokens.shared);
  EXPECT_EQ(s.throttle.failures, 17);
  EXPECT_EQ(s.throttle.period, seconds(18));
  EXPECT_EQ(s.tls.Cert, "/etc/zandrel/api.crt");
  EXPECT_EQ(s.tls.Key, "/etc/zandrel/api.key");
  // True here because a certificate and a key are given; without them the service speaks plain
  // HTTP.
  EXPECT_TRUE(s.Https());
  EXPECT_EQ(s.to4a.url, "https://platform.example/check");
  EXPECT_EQ(s.to4a.username, "agent");
  EXPECT_EQ(s.to4a.value, "s3cret");
  EXPECT_EQ(s.to4a.ca_file, "/etc/zandrel/ca.pem");
  // An ASSERT, so that accounts[0] is not read from an empty list.
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].UserName, "admin");
  EXPECT_EQ(s.accounts[0].PasswordHash, "$6$salt$hash");
  // The vectors are compared whole, so the tokens must arrive complete and in the file's order.
  EXPECT_EQ(s.scim.bearer_tokens,
            (std::vector<std::string>{
                "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}));
}

// The SCIM base URL reaches the service without its trailing "/", so a
// location never holds "//"; left out, locations are made from the Host.
TEST(Settings, ScimBaseUrlLosesItsTrailingSlash) {
  struct Case {
    std::string name, yaml, want;
  };
  const Case cases[] = {
      {"left out", "http:\n  port: \"1\"\n", ""},
      {"empty", "scim:\n  baseUrl: \"\"\n", ""},
      {"without slash", "scim:\n  baseUrl: https://h.example/scim/v2\n",
       "https://h.example/scim/v2"},
      {"with slashes", "scim:\n  baseUrl: https://h.example/scim/v2//\n",
       "https://h.example/scim/v2"},
      {"host alone", "scim:\n  baseUrl: http://h.example:81/\n", "http://h.example:81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sanitize(Parsed(c.yaml)).scim.base_url, c.want);
  }
}

// scim.active: each value the file gives replaces its default alone.
TEST(Settings, ScimActiveTakesEachGivenValue) {
  using scim::service::ActiveColumn;
  struct Case {
    std::string name, yaml;
    ActiveColumn want;
  };
  // An empty column counts as left out and gives "status". With only the column set to gender, the
  // two texts stay "active" and "inactive"; the last case replaces all three.
  const Case cases[] = {
      {"left out", "http:\n  port: \"1\"\n", {"status", "active", "inactive"}},
      {"empty", "scim:\n  active:\n    column: \"\"\n", {"status", "active", "inactive"}},
      {"the column", "scim:\n  active:\n    column: gender\n", {"gender", "active", "inactive"}},
      {"all three",
       "scim:\n  active:\n    column: profile\n    activeValue: \"1\"\n    inactiveValue: \"0\"\n",
       {"profile", "1", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ActiveColumn got = Sanitize(Parsed(c.yaml)).scim.active;
    // Compared member by member, so a failure tells which of the three is wrong.
    EXPECT_EQ(got.column, c.want.column);
    EXPECT_EQ(got.active_value, c.want.active_value);
    EXPECT_EQ(got.inactive_value, c.want.inactive_value);
  }
}

// The column holding `active` is one of a fixed list, and its texts fit it.
TEST(Settings, ScimActiveColumnIsChecked) {
  using scim::service::ActiveColumn;
  using scim::service::CheckActiveColumn;
  struct Case {
    std::string name;
    ActiveColumn setting;
    std::string names;  // empty: accepted; else the reason names this
  };
  // std::string's own fill constructor repeats a single char, which is not enough for a character
  // of two bytes.
  const auto repeat = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  // These are all the columns the check is expected to accept, each with texts short enough for
  // any of them. An empty answer means accepted.
  for (const char* column : {"status", "gender", "description", "profile", "id_card_number",
                             "supporter_corp_name", "start_time", "end_time"}) {
    EXPECT_EQ(CheckActiveColumn({column, "on", "off"}), "") << column;
  }
  // One text at the limit of the gender column and one just past it.
  const std::string sixteen(16, 'a'), seventeen(17, 'b');
  // Length is counted in characters, not bytes: sixteen times "\xc3\xa9" is 32 bytes but 16
  // characters and fits, seventeen times does not. A refusal names the setting at fault,
  // activeValue, inactiveValue or column, except for equal texts, where neither alone is wrong.
  // The column is matched as a whole against the list, so "status=status,name" is refused although
  // it starts with a listed name.
  const Case cases[] = {
      {"the defaults", {}, ""},
      {"texts as long as the column", {"gender", sixteen, "off"}, ""},
      {"two-byte characters count once", {"gender", "on", repeat("\xc3\xa9", 16)}, ""},
      {"", {"gender", "on", repeat("\xc3\xa9", 17)}, "scim.active.inactiveValue"},
      {"a text longer than the column", {"gender", seventeen, "off"}, "scim.active.activeValue"},
      {"an empty text", {"status", "", "off"}, "scim.active.activeValue"},
      {"a control character", {"status", "on", "of\tf"}, "scim.active.inactiveValue"},
      {"the same texts", {"status", "x", "x"}, "must differ"},
      {"a mapped column", {"name", "on", "off"}, "scim.active.column must be one of status"},
      {"a time column", {"create_time", "on", "off"}, "scim.active.column"},
      {"the password", {"password", "on", "off"}, "scim.active.column"},
      {"SQL text", {"status=status,name", "on", "off"}, "scim.active.column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.setting.column);
    const std::string problem = CheckActiveColumn(c.setting);
    if (c.names.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      // Looks for a part of the reason only, so the rest of the message may be reworded without
      // touching the table.
      EXPECT_NE(problem.find(c.names), std::string::npos) << problem;
    }
  }
}

// The lock wait stays at least a second below the read limit (and at least
// one second), so a long row lock ends as the server's refusal and never as a
// lost connection.
TEST(Settings, LockWaitStaysBelowTheReadLimit) {
  // All three numbers are seconds. A lock_wait or read of 0 stands for a value left out of the
  // file.
  struct Case {
    std::string name;
    std::int64_t lock_wait, read, want;
  };
  // Defaults come first, 20 for the lock wait and 30 for the read limit, then the cut to one
  // second below the read limit, then the floor of one second. So 40 with the default read limit
  // gives 29, and a default of 20 above a read limit of 3 gives 2. With a read limit of 1 the cut
  // would give 0; the floor makes it 1, so there the two are equal.
  const Case cases[] = {
      {"defaults", 0, 0, 20},
      {"set below the default read limit", 5, 0, 5},
      {"negative takes the default", -3, 0, 20},
      {"above the read limit", 40, 0, 29},
      {"equal to the read limit", 10, 10, 9},
      {"default above a short read limit", 0, 3, 2},
      {"read limit of one second", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills the config struct directly, without YAML, so only Sanitize is at work; the fields not
    // set here keep their initial values.
    config::YamlConfig file;
    file.Db.LockWaitTimeout = c.lock_wait;
    file.Db.ReadTimeout = c.read;
    EXPECT_EQ(Sanitize(file).pool.lock_wait_timeout, seconds(c.want));
  }
}

}  // namespace
}  // namespace zandrel::app
