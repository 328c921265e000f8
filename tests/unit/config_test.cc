/*
 * Feeds small YAML texts to ParseConfig and paths to LoadConfig, then checks the outcome as a
 * status, a message or the values of the parsed fields. Status and Message reduce a LoadResult to
 * plain values that a table of cases can compare, and r->config is read only once the result is
 * known to hold one. The dump tests hand the parsed configuration on to DumpLine and check the
 * text it returns. The tests share nothing but the constant sample text, so their order does not
 * matter.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zandrel::config {
namespace {

// 0 read, 2 unreadable file, 3 unparseable text: the statuses the start ends with.
int Status(const LoadResult& r) { return r ? 0 : r.Err().unreadable ? 2 : 3; }
// Empty for a successful result, so it can be streamed into an assertion whatever the outcome;
// Err() is reached only when there is an error.
std::string Message(const LoadResult& r) { return r ? "" : r.Err().message; }

// Several tests depend on details here: the empty ipv6, the unquoted port, the key `unknown` that
// must be skipped, and the absence of tls, format and maxTokens. A changed value also changes the
// exact line expected in DumpMasksEverySecret.
constexpr const char* kFull = R"(http:
  ipv4: 10.1.1.5
  ipv6:
  port: 8090
db:
  dbuser: agent
  dbpwd: "s3cr&t-db"
  dbip: 10.1.1.9
  dbport: 3306
  dbname: nms
logger:
  file: ./log/zandrel.log
  level: info
  duration: 7
to4a:
  url: http://10.1.1.7/check
  userName: agent4a
  value: "p4ss-platform"
  unknown: ignored
auth:
  accounts:
    - userName: platform
      passwordHash: "$6$salt$hashhashhash"
  tokenLifetime: 600
)";

TEST(Config, ParsesEveryField) {
  LoadResult r = ParseConfig(kFull);
  // Ends the test on a failed result, since the lines below read through r->config.
  ASSERT_EQ(Status(r), 0) << Message(r);
  const YamlConfig& c = r->config;
  EXPECT_EQ(c.Http.Ipv4, "10.1.1.5");
  // A key with nothing after the colon is a YAML null, which a text field takes as empty instead
  // of failing.
  EXPECT_EQ(c.Http.Ipv6, "");
  // Port is a text field, so the bare number in the sample comes back as its characters.
  EXPECT_EQ(c.Http.Port, "8090");
  EXPECT_EQ(c.Db.DbPwd, "s3cr&t-db");
  EXPECT_EQ(c.Db.DbPort, "3306");
  EXPECT_EQ(c.Logger.Duration, 7);
  EXPECT_EQ(c.To4a.Username, "agent4a");
  // Must stop the test when the list is empty, because the next line indexes element 0.
  ASSERT_EQ(c.Auth.Accounts.size(), 1u);
  EXPECT_EQ(c.Auth.Accounts[0].UserName, "platform");
  EXPECT_EQ(c.Auth.TokenLifetime, 600);
  EXPECT_EQ(c.Auth.MaxTokens, 0) << "left out: the token store's default applies";
}

TEST(Config, DumpMasksEverySecret) {
  LoadResult r = ParseConfig(kFull);
  ASSERT_EQ(Status(r), 0);
  const std::string line = DumpLine(r->config);
  // The whole line is compared, so adding, renaming or reordering a dumped field fails here.
  // Settings left out of the sample still appear with their defaults, such as Access:true, and
  // BearerTokens is masked even though the sample has none.
  EXPECT_EQ(
      line,
      "读取的yaml文件为 :{Http:{Ipv4:10.1.1.5 Ipv6: Port:8090 HeaderTimeout:0 BodyTimeout:0 "
      "BodyDeadline:0 IdleTimeout:0 WriteTimeout:0 MaxConnections:0 MaxConnectionsPerAddress:0 "
      "BodyMemory:0 Threads:0 Tls:{Cert: Key:}} "
      "Db:{DbUser:agent DbPwd:*** DbIp:10.1.1.9 DbPort:3306 DbName:nms ConnectTimeout:0 "
      "ReadTimeout:0 WriteTimeout:0 LockWaitTimeout:0} "
      "Logger:{File:./log/zandrel.log Level:info Duration:7 Access:true} "
      "To4a:{Url:http://10.1.1.7/check Username:agent4a Value:*** MaxPosts:0 CaFile:} "
      "Auth:{Accounts:[{UserName:platform PasswordHash:***}] TokenLifetime:600 MaxTokens:0 "
      "Throttle:{Failures:0 Period:0} TokenStore:} "
      "Manage:{Address:} Scim:{BearerTokens:*** BaseUrl: Active:{Column: ActiveValue: "
      "InactiveValue:}}}");
  // Looks for the values themselves, so a leak is still caught if the expected line above is
  // updated carelessly. "hashhash" is only a piece of the password hash, which also catches a hash
  // shown in part.
  for (const char* secret : {"s3cr&t-db", "p4ss-platform", "hashhash"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
}

TEST(Config, ParseCases) {
  struct Case {
    std::string name, text;
    int status;
    // These defaults are what a file without the settings gives, so a case lists only what
    // differs. They are not compared when the status is 3.
    std::string port = "";
    std::int64_t duration = 0;
    bool access = true;
  };
  // Keys match by exact case, and an unmatched key is skipped without an error. Values are strict
  // by type: port, a text, takes 8080 with or without quotes, but duration refuses "7" in quotes.
  // 5000000000 exceeds the 32-bit range and must arrive whole, while twenty nines exceed even 64
  // bits and must fail instead of being cut.
  const Case cases[] = {
      {"empty file", "", 0},
      {"port as number", "http:\n  port: 8080\n", 0, "8080"},
      {"port as quoted text", "http:\n  port: \"8080\"\n", 0, "8080"},
      {"null value", "http:\n  port: ~\n", 0, ""},
      {"section key with capital letter ignored", "Http:\n  port: 8080\n", 0, ""},
      {"field key with capital letter ignored", "http:\n  Port: 8080\n", 0, ""},
      {"duration as word", "logger:\n  duration: seven\n", 3},
      {"duration as quoted number", "logger:\n  duration: \"7\"\n", 3},
      {"duration beyond 32 bits kept whole", "logger:\n  duration: 5000000000\n", 0, "",
       5000000000},
      {"duration beyond 64 bits", "logger:\n  duration: 99999999999999999999\n", 3},
      {"text field given a mapping", "http:\n  port: {a: 1}\n", 3},
      {"section given a scalar", "http: 5\n", 3},
      {"not YAML", "http: [\n", 3},
      {"top level a scalar", "hello\n", 3},
      {"access lines off", "logger:\n  access: false\n", 0, "", 0, false},
      {"access lines off, YAML's other word", "logger:\n  access: off\n", 0, "", 0, false},
      {"access as quoted text", "logger:\n  access: \"false\"\n", 3},
      {"access as a number", "logger:\n  access: 0\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = ParseConfig(c.text);
    EXPECT_EQ(Status(r), c.status) << Message(r);
    if (c.status == 3) {
      // rfind with position 0 can match only at the start, so this is a prefix check.
      EXPECT_EQ(Message(r).rfind("Unmarshal error: ", 0), 0u) << Message(r);
      continue;
    }
    // A case that should have passed but failed is already reported above; leaving here avoids
    // reading a config that is not there.
    if (!r) continue;
    EXPECT_EQ(r->config.Http.Port, c.port);
    EXPECT_EQ(r->config.Logger.Duration, c.duration);
    EXPECT_EQ(r->config.Logger.Access, c.access);
  }
}

TEST(Config, TokenStoreIsMemoryOrDatabase) {
  struct Case {
    std::string name, text;
    int status;
    bool shared = false;
  };
  // The two words must match exactly, and a null counts as absent. YAML strips trailing blanks
  // from an unquoted value, so the last case needs its quotes for the blank to reach the check.
  const Case cases[] = {
      {"absent", "auth:\n  tokenLifetime: 5\n", 0},
      {"memory", "auth:\n  tokenStore: memory\n", 0},
      {"database", "auth:\n  tokenStore: database\n", 0, true},
      {"null", "auth:\n  tokenStore: ~\n", 0},
      {"another word", "auth:\n  tokenStore: redis\n", 3},
      {"different case", "auth:\n  tokenStore: Database\n", 3},
      {"trailing blank kept by quotes", "auth:\n  tokenStore: \"database \"\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = ParseConfig(c.text);
    EXPECT_EQ(Status(r), c.status) << Message(r);
    if (c.status == 3) {
      EXPECT_EQ(Message(r).rfind("Unmarshal error: auth.tokenStore must be ", 0), 0u) << Message(r);
      continue;
    }
    if (!r) continue;
    // False both for "memory" and for no value at all, so memory is the default.
    EXPECT_EQ(r->config.Auth.SharedTokens(), c.shared);
  }
}

TEST(Config, LoggerFormatIsTextOrJson) {
  struct Case {
    const char* name;
    const char* text;
    int status;
    bool json = false;
  };
  const Case cases[] = {
      {"absent", "logger:\n  level: info\n", 0},
      {"text", "logger:\n  format: text\n", 0},
      {"json", "logger:\n  format: json\n", 0, true},
      {"null", "logger:\n  format: ~\n", 0},
      {"another word", "logger:\n  format: logfmt\n", 3},
      {"different case", "logger:\n  format: JSON\n", 3},
      {"not a text", "logger:\n  format: [json]\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = ParseConfig(c.text);
    EXPECT_EQ(Status(r), c.status) << Message(r);
    if (!r) {
      // Searched anywhere in the message, not as a prefix, because a wrong word and a list in
      // place of a text need not be worded alike; both must name the key.
      EXPECT_NE(Message(r).find("logger.format"), std::string::npos) << Message(r);
      continue;
    }
    EXPECT_EQ(r->config.Logger.JsonLines(), c.json);
  }
}

// The dump shows the newer settings only when they are set, so a file
// without them dumps as it always did (DumpMasksEverySecret).
TEST(Config, DumpShowsFormatAndClientCaOnlyWhenSet) {
  // `text` with `more` after its first line holding `after`.
  const auto with = [](std::string text, const std::string& after, const std::string& more) {
    // Searches for the newline from the match onward and inserts just behind it, so `more` needs
    // its own indentation and final newline. `after` has to occur in the text: otherwise npos + 1
    // wraps to 0 and `more` lands at the very front.
    return text.insert(text.find('\n', text.find(after)) + 1, more);
  };
  LoadResult r = ParseConfig(
      with(kFull, "port: 8090", "  tls:\n    cert: c.pem\n    key: k.pem\n    clientCA: ca.pem\n"));
  ASSERT_EQ(Status(r), 0) << Message(r);
  EXPECT_EQ(r->config.Http.Tls.ClientCA, "ca.pem");
  std::string line = DumpLine(r->config);
  EXPECT_NE(line.find("Tls:{Cert:c.pem Key:k.pem ClientCA:ca.pem}"), std::string::npos) << line;
  EXPECT_EQ(line.find("Format:"), std::string::npos) << line;
  // Starts again from the unchanged sample, so the tls section of the first half is gone and Tls
  // must be back to its short form below.
  r = ParseConfig(with(kFull, "duration: 7", "  format: json\n"));
  ASSERT_EQ(Status(r), 0) << Message(r);
  line = DumpLine(r->config);
  EXPECT_NE(line.find("Access:true Format:json}"), std::string::npos) << line;
  EXPECT_NE(line.find("Tls:{Cert: Key:}"), std::string::npos) << line;
}

TEST(Config, ScimBearerTokensAreSha256Digests) {
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. The cases show that 63 digits or upper case
  // letters are refused.
  const std::string digest(64, 'a');
  struct Case {
    std::string name, text;
    int status;
    std::size_t tokens = 0;
  };
  const Case cases[] = {
      {"absent", "http:\n  port: \"1\"\n", 0},
      {"two digests",
       "scim:\n  bearerTokens: [\"" + digest + "\", \"" + std::string(64, '0') + "\"]\n", 0, 2},
      {"upper case hex", "scim:\n  bearerTokens: [\"" + std::string(64, 'A') + "\"]\n", 3},
      {"too short", "scim:\n  bearerTokens: [\"" + std::string(63, 'a') + "\"]\n", 3},
      {"a token, not its digest", "scim:\n  bearerTokens: [\"secret-token\"]\n", 3},
      {"not a list", "scim:\n  bearerTokens: \"" + digest + "\"\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = ParseConfig(c.text);
    EXPECT_EQ(Status(r), c.status) << Message(r);
    if (c.status == 3) {
      EXPECT_NE(Message(r).find("bearerTokens"), std::string::npos) << Message(r);
      // Checked for each refused case, though only one contains this text: someone who pastes a
      // real token by mistake must not find it in the error output.
      EXPECT_EQ(Message(r).find("secret-token"), std::string::npos) << "the value is not echoed";
      continue;
    }
    if (r) {
      EXPECT_EQ(r->config.Scim.BearerTokens.size(), c.tokens);
    }
  }
}

TEST(Config, ScimBaseUrlIsAnAbsoluteHttpUrl) {
  struct Case {
    std::string name, value;
    int status;
  };
  const Case cases[] = {
      {"absent", "", 0},
      {"https with path", "https://idm.example.com/scim/v2", 0},
      {"http with port and trailing slash", "http://10.1.2.3:8090/scim/v2/", 0},
      {"relative", "/scim/v2", 3},
      {"no scheme", "idm.example.com/scim/v2", 3},
      {"other scheme", "ftp://idm.example.com/scim/v2", 3},
      {"user information", "https://user:pw@idm.example.com/scim/v2", 3},
      {"query", "https://idm.example.com/scim/v2?x=1", 3},
      {"host too long", "https://" + std::string(256, 'h') + "/scim/v2", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The quotes make YAML pass the value on as one text, whatever characters the URL contains.
    LoadResult r = ParseConfig("scim:\n  baseUrl: \"" + c.value + "\"\n");
    EXPECT_EQ(Status(r), c.status) << Message(r);
    if (c.status == 3) {
      EXPECT_EQ(Message(r).rfind("Unmarshal error: scim.baseUrl must be an absolute http", 0), 0u)
          << Message(r);
      continue;
    }
    if (r) {
      // The URL is kept as written, so the case ending in /scim/v2/ keeps its final slash.
      EXPECT_EQ(r->config.Scim.BaseUrl, c.value);
    }
  }
}

TEST(Config, UnreadableFileIsStatus2) {
  struct Case {
    std::string name, path;
  };
  // The directory exists but has no text to read, so finding the path is not enough to count as
  // readable.
  const Case cases[] = {{"missing", "/no/such/file"}, {"a directory", "/tmp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = LoadConfig(c.path);
    EXPECT_EQ(Status(r), 2);
    EXPECT_EQ(Message(r).rfind("Read yaml config file error: ", 0), 0u) << Message(r);
  }
}

TEST(Config, LevelNumbers) {
  struct Case {
    std::string level;
    int want;
  };
  // Letter case is ignored, but nothing else is: blanks are not trimmed and "warning" is no alias
  // of "warn". Whatever is not recognised, the empty text included, gives 1, the same number as
  // debug.
  const Case cases[] = {{"trace", 0}, {"debug", 1}, {"info", 2}, {"INFO", 2}, {"Warn", 3},
                        {"error", 4}, {"fatal", 5}, {"off", 6},  {"OFF", 6},  {"warning", 1},
                        {" info", 1}, {"", 1},      {"info ", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LevelNumber(c.level), c.want);
  }
}

TEST(Config, LockWaitIsReadAsGiven) {
  LoadResult r = ParseConfig("db:\n  lockWaitTimeout: 7\n");
  ASSERT_EQ(Status(r), 0) << Message(r);
  // The number must come through unchanged, both in the field and in the dump.
  EXPECT_EQ(r->config.Db.LockWaitTimeout, 7);
  EXPECT_NE(DumpLine(r->config).find("LockWaitTimeout:7"), std::string::npos)
      << DumpLine(r->config);
}

}  // namespace
}  // namespace zandrel::config
