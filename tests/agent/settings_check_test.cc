// `zandrel -t`: the settings check a start makes, run alone. It names each
// problem with its key path and ends with the start's status; it opens no
// port and connects to no database.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent_env.h"
#include "support/tls.h"

namespace zandrel::test {
namespace {

// Runs the program with -t once per row of a table and compares its exit status, standard output
// and standard error with what the row expects. Each row starts from the same base settings and
// applies its own change, so a failure points to that change. The keys, certificates and one real
// password hash are made first, because several rows use them. A last run names a settings file
// that was never written.
TEST(SettingsCheck, OkOrEachProblemWithTheStartsStatus) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  TestPki pki;
  std::string error;
  ASSERT_TRUE(MakeTestPki(dir.Path(), pki, error)) << error;
  const std::string hash = HashPassword("secret-word", "$6$");
  ASSERT_FALSE(hash.empty());

  // One row: `change` edits the base settings, and `status` and `lines` say what the run must then
  // give. An empty `warning` means standard error is not searched for one.
  struct Case {
    std::string name;
    std::function<void(AgentConfig&)> change;
    int status;
    std::vector<std::string> lines;  // each problem line names this; none: the ok line
    std::string warning = "";        // standard error names this too
  };
  // 64 lowercase hexadecimal digits, the form the bearer token check accepts; the later row with
  // "token" breaks it.
  const std::string digest(64, 'a');
  const Case cases[] = {
      {"every kind of setting, well formed",
       [&](AgentConfig& c) {
         c.accounts = {{"platform", hash}, {"other", HashPassword("x", "$y$")}};
         c.tls_cert = pki.server_cert;
         c.tls_key = pki.server_key;
         // Address with a port; the same address without ":9" is the row that must end with status
         // 5.
         c.manage_address = "127.0.0.1:9";
         c.extra_yaml = "scim:\n  bearerTokens: [\"" + digest + "\"]\n";
       },
       0,
       {}},
      {"an unknown key is warned of, as at a start",
       [](AgentConfig& c) { c.extra_yaml = "prot: 1\n"; },
       0,
       {},
       "unknown setting prot is ignored"},
      {"text that does not parse",
       [](AgentConfig& c) { c.extra_yaml = "http: [unclosed\n"; },
       3,
       {"Unmarshal error: "}},
      {"a value of the wrong kind",
       [](AgentConfig& c) { c.extra_yaml = "scim:\n  active:\n    column: [1]\n"; },
       3,
       {"scim.active.column: line "}},
      {"a required key missing", [](AgentConfig& c) { c.port = ""; }, 3, {"http.port is missing"}},
      // The start's listener would refuse these with status 5.
      {"a port out of range",
       [](AgentConfig& c) { c.port = "70000"; },
       5,
       {"http.ipv4/http.port: the port must be a number"}},
      {"a bare IPv6 address as the IPv4 one",
       [](AgentConfig& c) { c.ipv4 = "::1"; },
       5,
       {"http.ipv4/http.port: too many colons in address"}},
      {"a management address that does not parse",
       [](AgentConfig& c) { c.manage_address = "127.0.0.1"; },
       5,
       {"manage.address: "}},
      {"problems of each kind: the status of the first a start meets",
       [&](AgentConfig& c) {
         // Alone this address gives status 5 and a bad hash gives 3. Together both are reported,
         // the hash first, and the status is 3.
         c.manage_address = "127.0.0.1";
         c.accounts = {{"plain", "pw"}};
       },
       3,
       {"auth.accounts[0].passwordHash: ", "manage.address: "}},
      {"a SCIM digest that is none",
       [](AgentConfig& c) { c.extra_yaml = "scim:\n  bearerTokens: [\"token\"]\n"; },
       3,
       {"scim.bearerTokens[0] must be 64 lowercase hexadecimal"}},
      {"a SCIM active column outside the list",
       [](AgentConfig& c) { c.extra_yaml = "scim:\n  active:\n    column: password\n"; },
       3,
       {"scim.active.column must be one of "}},
      {"password hashes crypt(3) cannot use, each named",
       [&](AgentConfig& c) {
         // Cutting at the last '$' drops the digest and leaves the prefix and salt. The good hash
         // is entry 0 and must not be named, so the expected lines carry indexes 1 and 2.
         c.accounts = {{"good", hash}, {"cut", hash.substr(0, hash.rfind('$'))}, {"plain", "pw"}};
       },
       3,
       {"auth.accounts[1].passwordHash: not a whole crypt(3) hash",
        "auth.accounts[2].passwordHash: not a whole crypt(3) hash"}},
      {"a certificate without its key",
       [&](AgentConfig& c) { c.tls_cert = pki.server_cert; },
       6,
       {"TLS settings: http.tls.cert is set but http.tls.key is not"}},
      {"a key of another certificate",
       [&](AgentConfig& c) {
         // Both paths are set, so the run gets past the missing-key error and fails on the
         // mismatch.
         c.tls_cert = pki.server_cert;
         c.tls_key = pki.other_key;
       },
       6,
       {"TLS settings: key " + pki.other_key + " does not belong to the certificate"}},
  };
  // A database nobody serves: the check does not connect.
  const int port = FreeLoopbackPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig config = BaseConfig();
    config.port = std::to_string(port);
    config.db.port = "1";
    // Applied after the common values, so a row can override them, as the port rows do with "" and
    // "70000".
    c.change(config);
    // The log path lies in a directory the test never creates; the final check relies on that.
    const std::string file = dir.Write("zandrel.yaml", config.Yaml(dir.Path() + "/log/z.log"));
    ASSERT_FALSE(file.empty());
    const RunResult run = RunZandrel({"-t", "-c", file}, dir.Path());
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    if (c.lines.empty()) {
      // Equality, not a search: a warning must not appear on standard output.
      EXPECT_EQ(run.out, "settings " + file + ": ok\n");
    } else {
      // Stops the test on a mismatch, since the loop indexes both lists by `i`.
      ASSERT_EQ(lines.size(), c.lines.size()) << run.out;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // Line i is matched with text i, so the order of the problems is checked too.
        EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
      }
      EXPECT_NE(run.err.find(run.out), std::string::npos) << "the problems on standard error too";
    }
    if (!c.warning.empty()) EXPECT_NE(run.err.find("warning: " + c.warning), std::string::npos);
    EXPECT_EQ(run.out.find("进入listen"), std::string::npos);
    EXPECT_EQ(run.out.find("读取的yaml文件为"), std::string::npos);
    EXPECT_EQ(run.out.find(hash), std::string::npos);
  }
  // An unreadable path has its own status, 2, apart from the 3 for text that does not parse.
  RunResult missing = RunZandrel({"-t", "-c", dir.Path() + "/none.yaml"}, dir.Path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.out.starts_with("Read yaml config file error: ")) << missing.out;
  // The check made no log directory: it wrote nowhere but its outputs.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/log"));
}

}  // namespace
}  // namespace zandrel::test
