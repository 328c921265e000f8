// The five role routes over the real agent and the real database: replies
// byte for byte, printed lines, and the membership rows of `user` and the
// `group` rows they leave. Each case uses identifiers of its own ("rt-..."),
// so the sample data and other tests do not meet it. Most cases are rows of a
// table (Case) run by RoleTest::RunCases; in their texts "@" stands for the
// case's own prefix.
//
// One file past the usual size: the case tables of the five routes share
// the fixture, its seeding helpers and the row readers; split by route each
// file would repeat them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoles = "/api/rest/aaaa/v1/security/roles";
constexpr const char* kNoRow = "sql: no rows in result set";
constexpr const char* kRanAgain = "role unit conflicted; running it again";

// Every column of `user` but `id`, in the order of the row copy; group_name is
// the 24th.
constexpr const char* kUserColumns =
    "account_id,name,real_name,sn,gender,email,id_card_number,description,telephone_number,phone,"
    "mobile,employee_number,employee_type,organize,supporter_corp_name,start_time,end_time,"
    "password,password_sha512,change_password_flag,password_expiration,status,user_expiration,"
    "group_name,profile,create_time,update_time";
constexpr std::size_t kGroupNameColumn = 23;

// `text` with every "@" replaced by `prefix`.
std::string Fill(std::string_view text, const std::string& prefix) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += prefix;
    } else {
      out += c;
    }
  }
  return out;
}

bool HasLine(const std::string& out, const std::string& line) {
  const std::vector<std::string> lines = Lines(out);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasLineStartingWith(const std::string& out, const std::string& head) {
  for (const std::string& line : Lines(out)) {
    if (line.starts_with(head)) return true;
  }
  return false;
}

// The body of a request on the one role "@R" with `accounts` (a JSON list).
std::string OneRole(const std::string& accounts) {
  return R"({"roles":[{"role_id":"@R","accounts":)" + accounts + "}]}";
}

// One `user` row to store before a case: its account and group_name
// (nullopt: NULL).
struct Seeded {
  std::string accid;
  std::optional<std::string> group;
};

// One `group` row to store before a case.
struct SeededGroup {
  std::string name;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> create_time = std::nullopt;
};

// The group_name of each row an account should have afterwards, in row order
// ("<NULL>" for NULL).
using After = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Whether a `group` row is there afterwards (exactly once, by its exact
// bytes) and, when `row` is given, its "description|create_time".
struct GroupAfter {
  std::string name;
  bool present = false;
  std::optional<std::string> row = std::nullopt;
};

// Statements on `table` that fail as a conflict would (ConflictTrigger).
struct Conflict {
  std::string table, event, column;
  unsigned number = 0;
  int budget = 0;
};

// One request to the role routes: the rows stored before it, the faults armed
// for it, and what it must answer, print and leave. "@" in every text stands
// for the case's own prefix. Checks left empty are not made.
struct Case {
  std::string name;
  std::vector<Seeded> rows = {};
  std::vector<SeededGroup> groups = {};
  // RefusedWrites during the request.
  bool refuse_writes = false;
  // A ConflictTrigger during the request; every failure it plans must be met.
  std::optional<Conflict> conflict = std::nullopt;
  std::string method = "";
  std::string path = "";  // after the roles path
  std::string body = "";
  std::string reply = "";
  std::optional<std::string> out = std::nullopt;  // everything printed
  std::vector<std::string> lines = {};            // lines printed
  std::vector<std::string> heads = {};            // starts of lines printed
  std::vector<std::string> texts = {};            // text printed anywhere
  std::vector<std::string> absent = {};           // lines not printed
  std::optional<std::size_t> line_count = std::nullopt;
  After after = {};
  std::vector<GroupAfter> roles = {};
};

// A request with `method` on the one role "@R" with `accounts`.
Case OnRoleR(std::string name, std::vector<Seeded> rows, std::string method,
             const std::string& accounts, std::string reply, std::optional<std::string> out,
             After after, std::vector<GroupAfter> roles) {
  return Case{.name = std::move(name),
              .rows = std::move(rows),
              .method = std::move(method),
              .body = OneRole(accounts),
              .reply = std::move(reply),
              .out = std::move(out),
              .after = std::move(after),
              .roles = std::move(roles)};
}

// Triggers on `user` that refuse every insert, update and delete of a row
// whose account_id starts with "rt-inj" and holds "-bad", for the life of the
// object; dropped again however the test ends.
class RefusedWrites {
 public:
  explicit RefusedWrites(std::shared_ptr<mysql::Pool> pool) : pool_(std::move(pool)) {
    const struct {
      const char* name;
      const char* event;
      const char* row;
    } triggers[] = {{"rt_refuse_insert", "insert", "new"},
                    {"rt_refuse_update", "update", "old"},
                    {"rt_refuse_delete", "delete", "old"}};
    for (const auto& t : triggers) {
      auto done = pool_->Exec(std::string("create trigger ") + t.name + " before " + t.event +
                              " on `user` for each row begin if " + t.row +
                              ".account_id like 'rt-inj%-bad%' then signal sqlstate '45000' set "
                              "message_text='refused by test trigger'; end if; end");
      if (!done) {
        error_ = done.Err().Text();
        return;
      }
      created_.push_back(t.name);
    }
  }
  ~RefusedWrites() {
    for (const std::string& name : created_) {
      auto done = pool_->Exec("drop trigger if exists " + name);
      EXPECT_TRUE(done) << "drop trigger " << name << ": " << done.Err().Text();
    }
  }
  RefusedWrites(const RefusedWrites&) = delete;
  RefusedWrites& operator=(const RefusedWrites&) = delete;

  // Empty when every trigger is in place.
  const std::string& Error() const { return error_; }

 private:
  std::shared_ptr<mysql::Pool> pool_;
  std::vector<std::string> created_;
  std::string error_;
};

// A trigger that makes the first `budget` matching writes on `table` fail
// with the server error `number`, as a deadlock (1213) or a lock wait
// timeout (1205) would: the write's row must have `column` starting with
// "rt-cf". The budget lives in a MyISAM table, which a rollback does not
// undo, so each failed write spends one for good. Both are dropped again
// however the test ends.
class ConflictTrigger {
 public:
  ConflictTrigger(std::shared_ptr<mysql::Pool> pool, const std::string& table,
                  const std::string& event, const std::string& column, unsigned number, int budget)
      : pool_(std::move(pool)) {
    const std::string row = event == "insert" ? "new" : "old";
    const std::string state = number == 1213 || number == 1205 ? "40001" : "45000";
    for (const std::string& sql :
         {std::string("create table rt_conflict_budget (n int not null) engine=MyISAM"),
          "insert into rt_conflict_budget values (" + std::to_string(budget) + ")",
          "create trigger rt_conflict before " + event + " on `" + table +
              "` for each row begin if " + row + "." + column +
              " like 'rt-cf%' and (select n from rt_conflict_budget) > 0 then "
              "update rt_conflict_budget set n = n - 1; signal sqlstate '" +
              state + "' set mysql_errno = " + std::to_string(number) +
              ", message_text = 'conflict made by test trigger'; end if; end"}) {
      if (auto done = pool_->Exec(sql); !done) {
        error_ = done.Err().Text();
        return;
      }
    }
  }
  ~ConflictTrigger() {
    for (const char* sql :
         {"drop trigger if exists rt_conflict", "drop table if exists rt_conflict_budget"}) {
      auto done = pool_->Exec(sql);
      EXPECT_TRUE(done) << sql << ": " << done.Err().Text();
    }
  }
  ConflictTrigger(const ConflictTrigger&) = delete;
  ConflictTrigger& operator=(const ConflictTrigger&) = delete;

  // Empty when the trigger is in place.
  const std::string& Error() const { return error_; }
  // Failures not yet made; -1 when it cannot be read.
  int BudgetLeft() {
    auto row = pool_->QueryRow("select n from rt_conflict_budget");
    return row && row->At(0) ? std::stoi(*row->At(0)) : -1;
  }

 private:
  std::shared_ptr<mysql::Pool> pool_;
  std::string error_;
};

class RoleTest : public LoggedInAgentTest {
 protected:
  static void SetUpTestSuite() { StartLoggedIn(BaseConfig()); }
  static void TearDownTestSuite() { StopLoggedIn(); }

  // Stores a `user` row with its own name and fixed times.
  void SeedUser(const std::string& accid, const std::optional<std::string>& group) {
    auto done = pool_->Exec(
        "insert into `user`(account_id,name,group_name,create_time,update_time)"
        "values(?,?,?,'2020-01-02 03:04:05','2020-06-07 08:09:10')",
        accid, "name of " + accid, group);
    ASSERT_TRUE(done) << done.Err().Text();
  }
  void Seed(const std::vector<Seeded>& rows, const std::string& prefix) {
    for (const Seeded& row : rows) {
      SeedUser(Fill(row.accid, prefix),
               row.group ? std::optional<std::string>(Fill(*row.group, prefix)) : std::nullopt);
    }
  }

  void SeedGroup(const std::string& name, const std::optional<std::string>& description,
                 const std::optional<std::string>& create_time) {
    auto done = pool_->Exec("insert into `group`(name,description,create_time)values(?,?,?)", name,
                            description, create_time);
    ASSERT_TRUE(done) << done.Err().Text();
  }

  // group_name of every row of `accid`, in row order ("<NULL>" for NULL).
  std::vector<std::string> Groups(const std::string& accid) {
    std::vector<std::string> out;
    auto rows = pool_->Query("select group_name from `user` where account_id=? order by id", accid);
    EXPECT_TRUE(rows) << rows.Err().Text();
    if (rows) {
      for (const mysql::Row& row : rows->rows) out.push_back(row.At(0).value_or("<NULL>"));
    }
    return out;
  }

  void ExpectRows(const After& after, const std::string& prefix) {
    for (const auto& [accid, groups] : after) {
      std::vector<std::string> want;
      for (const std::string& g : groups) want.push_back(Fill(g, prefix));
      EXPECT_EQ(Groups(Fill(accid, prefix)), want) << Fill(accid, prefix);
    }
  }

  // Every column but `id` of every row of `accid`, in row order.
  std::vector<std::vector<std::string>> FullRows(const std::string& accid) {
    std::vector<std::vector<std::string>> out;
    auto rows = pool_->Query(
        std::string("select ") + kUserColumns + " from `user` where account_id=? order by id",
        accid);
    EXPECT_TRUE(rows) << rows.Err().Text();
    if (rows) {
      for (const mysql::Row& row : rows->rows) {
        std::vector<std::string> values;
        for (std::size_t i = 0; i < row.Size(); ++i) values.push_back(row.At(i).value_or("<NULL>"));
        out.push_back(std::move(values));
      }
    }
    return out;
  }

  // True once another connection runs a statement that `condition` (on
  // information_schema.processlist) matches; polled for about ten seconds.
  bool StatementSeen(const std::string& condition) {
    return PollUntil(
        [&] {
          auto row = pool_->QueryRow(
              "select count(*) from information_schema.processlist where id<>connection_id() and " +
              condition);
          return row && row->At(0) && *row->At(0) != "0";
        },
        10s);
  }

  // The `group` row of `name` as "description|create_time", or nullopt.
  std::optional<std::string> GroupRow(const std::string& name) {
    auto row = pool_->QueryRow("select description,create_time from `group` where name=?", name);
    if (!row) {
      EXPECT_TRUE(row.Err().IsNoRows()) << row.Err().Text();
      return std::nullopt;
    }
    return row->At(0).value_or("<NULL>") + "|" + row->At(1).value_or("<NULL>");
  }

  // Runs each case with the prefix `stem` + its index + "-".
  void RunCases(const std::vector<Case>& cases, const std::string& stem) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      RunCase(cases[i], stem + std::to_string(i) + "-");
    }
  }

  // Stores the case's rows, arms its faults, sends its request and checks
  // everything the case names.
  void RunCase(const Case& c, const std::string& prefix) {
    auto fill = [&](std::string_view text) { return Fill(text, prefix); };
    Seed(c.rows, prefix);
    for (const SeededGroup& g : c.groups) {
      SeedGroup(fill(g.name), g.description ? std::optional(fill(*g.description)) : std::nullopt,
                g.create_time);
    }
    if (HasFatalFailure()) return;
    std::optional<RefusedWrites> refused;
    if (c.refuse_writes) {
      refused.emplace(pool_);
      ASSERT_EQ(refused->Error(), "");
    }
    std::optional<ConflictTrigger> trigger;
    if (c.conflict) {
      const Conflict& f = *c.conflict;
      trigger.emplace(pool_, f.table, f.event, f.column, f.number, f.budget);
      ASSERT_EQ(trigger->Error(), "");
    }

    std::string out;
    Reply r = Call(c.method, kRoles + fill(c.path), fill(c.body), &out);
    EXPECT_EQ(r.body, fill(c.reply));
    if (c.out) {
      EXPECT_EQ(out, fill(*c.out));
    }
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(HasLine(out, fill(line))) << fill(line) << "\n" << out;
    }
    for (const std::string& head : c.heads) {
      EXPECT_TRUE(HasLineStartingWith(out, fill(head))) << fill(head) << "\n" << out;
    }
    for (const std::string& text : c.texts) {
      EXPECT_NE(out.find(fill(text)), std::string::npos) << fill(text) << "\n" << out;
    }
    for (const std::string& line : c.absent) {
      EXPECT_FALSE(HasLine(out, fill(line))) << fill(line) << "\n" << out;
    }
    if (c.line_count) {
      EXPECT_EQ(Lines(out).size(), *c.line_count) << out;
    }
    // The unit ran as often as the trigger planned to fail it.
    if (trigger) {
      EXPECT_EQ(trigger->BudgetLeft(), 0);
    }

    ExpectRows(c.after, prefix);
    for (const GroupAfter& g : c.roles) {
      const std::string name = fill(g.name);
      auto count = pool_->QueryRow("select count(*) from `group` where binary name=?", name);
      ASSERT_TRUE(count) << count.Err().Text();
      EXPECT_EQ(count->At(0).value_or("?"), g.present ? "1" : "0") << "group [" << name << "]";
      if (g.row) {
        EXPECT_EQ(GroupRow(name), fill(*g.row)) << name;
      }
    }
  }
};

// POST: each case creates the role "@R" with the accounts given, over the
// rows seeded for it; the role gets its `group` row, the other roles none.
TEST_F(RoleTest, CreationMembership) {
  const std::string existing = "插入的accid已经存在\n";
  const std::string fresh = " query accid: " + std::string(kNoRow) + "\n";
  const std::string a = R"([{"accid":"@a"}])", a_twice = R"([{"accid":"@a"},{"accid":"@a"}])";
  const std::string a_twice_reply =
      R"({"return":[{"code_number":"1309","role_id":"@R","accounts":[{"accid":"@a"},{"accid":"@a"}]}]})";
  auto post = [](std::string name, std::vector<Seeded> rows, std::string accounts, std::string out,
                 After after,
                 std::string reply = R"({"return":[{"code_number":"1309","role_id":"@R",)"
                                     R"("accounts":[{"accid":"@a"}]}]})") {
    return OnRoleR(std::move(name), std::move(rows), "POST", accounts, std::move(reply),
                   std::move(out), std::move(after), {{"@R", true}, {"@A", false}});
  };
  RunCases(
      {
          post("fresh account", {}, R"([{"accid":"@n"}])", fresh, {{"@n", {"@R"}}},
               R"({"return":[{"code_number":"1309","role_id":"@R","accounts":[{"accid":"@n"}]}]})"),
          post("NULL row filled", {{"@a", std::nullopt}}, a, existing, {{"@a", {"@R"}}}),
          post("empty row filled", {{"@a", ""}}, a, existing, {{"@a", {"@R"}}}),
          post("white space row filled", {{"@a", " \t "}},
               R"([{"accid":"@a","operation type":"1"}])", existing, {{"@a", {"@R"}}}),
          // The blank row takes the role; the row of @A stays as it is.
          post("blank row filled, row of another role kept", {{"@a", std::nullopt}, {"@a", "@A"}},
               a, existing, {{"@a", {"@R", "@A"}}}),
          post("row of another role copied", {{"@a", "@A"}}, a, existing, {{"@a", {"@A", "@R"}}}),
          post("rows of two roles: one copied", {{"@a", "@A"}, {"@a", "@B"}}, a, existing,
               {{"@a", {"@A", "@B", "@R"}}}),
          post("already a member", {{"@a", "@R"}}, a, existing, {{"@a", {"@R"}}}),
          // A second listing in the same unit finds the row its first listing
          // gave the account, and writes nothing.
          post(
              "same new account twice", {}, R"([{"accid":"@n"},{"accid":"@n"}])", fresh + existing,
              {{"@n", {"@R"}}},
              R"({"return":[{"code_number":"1309","role_id":"@R","accounts":[{"accid":"@n"},{"accid":"@n"}]}]})"),
          post("same blank account twice", {{"@a", std::nullopt}}, a_twice, existing + existing,
               {{"@a", {"@R"}}}, a_twice_reply),
          post("same member of another role twice", {{"@a", "@A"}}, a_twice, existing + existing,
               {{"@a", {"@A", "@R"}}}, a_twice_reply),
          post(
              "several accounts in request order", {{"@b", std::nullopt}, {"@c", "@A"}},
              R"([{"accid":"@n"},{"accid":"@c"},{"ACCID":"@b"}])", fresh + existing + existing,
              {{"@n", {"@R"}}, {"@b", {"@R"}}, {"@c", {"@A", "@R"}}},
              R"({"return":[{"code_number":"1309","role_id":"@R","accounts":[{"accid":"@n"},{"accid":"@c"},{"accid":"@b"}]}]})"),
      },
      "rt-cr");
}

TEST_F(RoleTest, CreationOfExistingRoleAndRoleWithoutAccounts) {
  SeedGroup("rt-cre-old", "described", "2019-09-09 09:09:09");
  SeedUser("rt-cre-a", std::nullopt);
  std::string out;
  Reply r = Call("POST", kRoles,
                 R"({"roles":[{"role_id":"rt-cre-old","accounts":[{"accid":"rt-cre-a"}]},)"
                 R"({"role_id":"rt-cre-empty"},{"role_id":"rt-cre-null","accounts":null}]})",
                 &out);
  EXPECT_EQ(
      r.body,
      R"({"return":[{"code_number":"1309","role_id":"rt-cre-old","accounts":[{"accid":"rt-cre-a"}]},)"
      R"({"code_number":"1309","role_id":"rt-cre-empty","accounts":null},)"
      R"({"code_number":"1309","role_id":"rt-cre-null","accounts":null}]})");
  EXPECT_EQ(out, "插入的accid已经存在\n");
  EXPECT_EQ(GroupRow("rt-cre-old"), "described|2019-09-09 09:09:09");
  EXPECT_TRUE(GroupRow("rt-cre-empty").has_value());
  EXPECT_TRUE(GroupRow("rt-cre-null").has_value());
  EXPECT_EQ(Groups("rt-cre-a"), std::vector<std::string>{"rt-cre-old"});
}

// The row copy carries every column of its source but id and group_name, the
// times included; a fresh row carries only account_id and group_name.
TEST_F(RoleTest, CopyKeepsEveryColumnAndFreshRowHasTwo) {
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    const std::string p = std::string("rt-copy-") + method + "-";
    auto done = pool_->Exec(
        std::string("insert into `user`(") + kUserColumns +
            ")values(?,'n <&>',NULL,'','F','e@x','ID-9','描述','t','','m','E9','staff','org',"
            "'corp','2024-01-01','2030-12-31','pw','hash',7,'2031-01-02 03:04:05','active',"
            "'2032-02-03 04:05:06',?,'prof','2020-01-02 03:04:05','2020-06-07 08:09:10')",
        p + "a", p + "A");
    ASSERT_TRUE(done) << done.Err().Text();
    const std::string body =
        Fill(R"({"roles":[{"role_id":"@R","accounts":[{"accid":"@a","operation type":"0"},)"
             R"({"accid":"@n","operation type":"0"}]}]})",
             p);
    Reply r = Call(method, kRoles, body);
    EXPECT_EQ(
        r.body,
        Fill(
            std::string(method) == "POST"
                ? R"({"return":[{"code_number":"1309","role_id":"@R","accounts":[{"accid":"@a"},{"accid":"@n"}]}]})"
                : R"({"return":[{"code_number":"1313","roles":[{"role_id":"@a"},{"role_id":"@n"}]}]})",
            p));
    const auto rows = FullRows(p + "a");
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows[0].size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[1][i], i == kGroupNameColumn ? p + "R" : rows[0][i]);
    }
    EXPECT_EQ(rows[0][kGroupNameColumn], p + "A");
    const auto fresh = FullRows(p + "n");
    ASSERT_EQ(fresh.size(), 1u);
    for (std::size_t i = 0; i + 2 < fresh[0].size(); ++i) {
      SCOPED_TRACE(i);
      if (i == 0) {
        EXPECT_EQ(fresh[0][i], p + "n");
      } else if (i == kGroupNameColumn) {
        EXPECT_EQ(fresh[0][i], p + "R");
      } else {
        EXPECT_EQ(fresh[0][i], "<NULL>");
      }
    }
  }
}

// PUT: each case is one request whose accounts all go to the role "@R".
TEST_F(RoleTest, MemberChanges) {
  const std::string add = "optype是 0\n进入0\n", removed = "optype是 1\n";
  const std::string add_a = R"([{"accid":"@a","operation type":"0"}])";
  const std::string remove_a = R"([{"accid":"@a","operation type":"1"}])";
  // `out`: everything printed, nullopt when not compared.
  auto put = [](std::string name, std::vector<Seeded> rows, std::string accounts,
                std::optional<std::string> out, After after,
                std::string reply =
                    R"({"return":[{"code_number":"1313","roles":[{"role_id":"@a"}]}]})") {
    // An addition makes sure the role has its `group` row; a removal never
    // makes one (see RemovalNeverCreatesTheRole).
    const bool adds = accounts.find(R"("operation type":"0")") != std::string::npos;
    return OnRoleR(std::move(name), std::move(rows), "PUT", accounts, std::move(reply),
                   std::move(out), std::move(after), {{"@R", adds}});
  };
  std::vector<Case> cases = {
      put("add a fresh account", {}, add_a, add, {{"@a", {"@R"}}}),
      put("add fills the blank row only", {{"@a", std::nullopt}, {"@a", "@A"}}, add_a, add,
          {{"@a", {"@R", "@A"}}}),
      put("add fills a white space row", {{"@a", "  "}}, add_a, add, {{"@a", {"@R"}}}),
      put("add copies the row of another role", {{"@a", "@A"}}, add_a, add, {{"@a", {"@A", "@R"}}}),
      put("add copies one of two roles", {{"@a", "@A"}, {"@a", "@B"}}, add_a, add,
          {{"@a", {"@A", "@B", "@R"}}}),
      put("add an existing member", {{"@a", "@R"}}, add_a, add, {{"@a", {"@R"}}}),
      // Each operation commits before the next reads: the second finds the row.
      put("add the same new account twice", {},
          R"([{"accid":"@a","operation type":"0"},{"accid":"@a","operation type":"0"}])", add + add,
          {{"@a", {"@R"}}},
          R"({"return":[{"code_number":"1313","roles":[{"role_id":"@a"},{"role_id":"@a"}]}]})"),
      put("remove the only row: kept, cleared", {{"@a", "@R"}}, remove_a, removed, {{"@a", {""}}}),
      put("remove one of several rows", {{"@a", "@A"}, {"@a", "@R"}, {"@a", "@B"}}, remove_a,
          removed, {{"@a", {"@A", "@B"}}}),
      put("remove when every row carries the role: one row kept, cleared",
          {{"@a", "@R"}, {"@a", "@R"}}, remove_a, std::nullopt, {{"@a", {""}}}),
      put("remove a non-member with one row", {{"@a", "@A"}}, remove_a, removed, {{"@a", {"@A"}}}),
      put("remove a non-member with two rows", {{"@a", "@A"}, {"@a", std::nullopt}}, remove_a,
          removed, {{"@a", {"@A", "<NULL>"}}}),
      put("remove an account without rows", {}, remove_a, removed, {{"@a", {}}}),
      put("adds and removes in request order", {{"@b", "@R"}, {"@b", "@A"}, {"@c", std::nullopt}},
          R"([{"accid":"@a","operation type":"0"},{"accid":"@b"},{"accid":"@c","operation type":"0"}])",
          add + "optype是 \n" + add, {{"@a", {"@R"}}, {"@b", {"@A"}}, {"@c", {"@R"}}},
          R"({"return":[{"code_number":"1313","roles":[{"role_id":"@a"},{"role_id":"@b"},{"role_id":"@c"}]}]})"),
  };
  // Any operation type but exactly "0" removes; it is printed as sent.
  const struct {
    std::string name, account, printed;
  } removing_types[] = {
      {"missing", R"({"accid":"@a"})", ""},
      {"empty", R"({"accid":"@a","operation type":""})", ""},
      {"00", R"({"accid":"@a","operation type":"00"})", "00"},
      {"blank 0", R"({"accid":"@a","operation type":" 0"})", " 0"},
  };
  for (const auto& t : removing_types) {
    cases.push_back(put("operation type " + t.name + " removes", {{"@a", "@A"}, {"@a", "@R"}},
                        "[" + t.account + "]", "optype是 " + t.printed + "\n", {{"@a", {"@A"}}}));
  }
  RunCases(cases, "rt-up");
}

// A member change on a role without a `group` row: an addition creates the
// row with the membership, a removal ends the membership and leaves the role
// absent, whatever the account's rows.
TEST_F(RoleTest, RemovalNeverCreatesTheRole) {
  const std::string remove_a = R"([{"accid":"@a","operation type":"1"}])";
  // `exists`: whether "@R" has its `group` row before, `made`: after.
  auto put = [](std::string name, std::vector<Seeded> rows, bool exists, std::string accounts,
                After after, bool made,
                std::string reply =
                    R"({"return":[{"code_number":"1313","roles":[{"role_id":"@a"}]}]})") {
    return Case{.name = std::move(name),
                .rows = std::move(rows),
                .groups = exists ? std::vector<SeededGroup>{{"@R"}} : std::vector<SeededGroup>{},
                .method = "PUT",
                .body = OneRole(accounts),
                .reply = std::move(reply),
                .after = std::move(after),
                .roles = {{"@R", made}}};
  };
  RunCases(
      {
          put("remove a member of a role without its row", {{"@a", "@A"}, {"@a", "@R"}}, false,
              remove_a, {{"@a", {"@A"}}}, false),
          put("remove the only row's role", {{"@a", "@R"}}, false, remove_a, {{"@a", {""}}}, false),
          put("remove a non-member", {{"@a", "@A"}}, false, R"([{"accid":"@a"}])", {{"@a", {"@A"}}},
              false),
          put("remove an account without rows", {}, false, remove_a, {{"@a", {}}}, false),
          put("add creates the role", {{"@a", std::nullopt}}, false,
              R"([{"accid":"@a","operation type":"0"}])", {{"@a", {"@R"}}}, true),
          put("remove, then add, in one request", {{"@a", "@R"}, {"@a", "@A"}}, false,
              R"([{"accid":"@a","operation type":"1"},{"accid":"@b","operation type":"0"}])",
              {{"@a", {"@A"}}, {"@b", {"@R"}}}, true,
              R"({"return":[{"code_number":"1313","roles":[{"role_id":"@a"},{"role_id":"@b"}]}]})"),
          put("remove from an existing role keeps it", {{"@a", "@R"}, {"@a", "@A"}}, true, remove_a,
              {{"@a", {"@A"}}}, true),
      },
      "rt-nr");
}

TEST_F(RoleTest, MemberChangeOfRolesWithoutAccounts) {
  std::string out;
  Reply r =
      Call("PUT", kRoles,
           R"({"roles":[{"role_id":"rt-upe-R"},{"role_id":"rt-upe-S","accounts":[]}]})", &out);
  EXPECT_EQ(r.body, R"({"return":null})");
  EXPECT_EQ(out, "");
  EXPECT_EQ(GroupRow("rt-upe-R"), std::nullopt);
  EXPECT_EQ(GroupRow("rt-upe-S"), std::nullopt);
}

// Joining a role, by creation or by member change, leaves exactly one row of
// the role for the account and its other rows as they were: with a row of the
// role already there nothing is written; else the blank row of lowest id
// takes the role; else the row of lowest id is copied under it. Blank is NULL
// or ASCII white space only: U+3000 and U+00A0 make a row of a role.
TEST_F(RoleTest, JoinLeavesOneRowOfTheRole) {
  const std::string ideographic_space = "\xe3\x80\x80", no_break_space = "\xc2\xa0";
  // The rows of the account "@a" before and after.
  const std::vector<
      std::pair<std::string, std::pair<std::vector<Seeded>, std::vector<std::string>>>>
      joins = {
          {"member already, besides another role", {{{"@a", "@A"}, {"@a", "@R"}}, {"@A", "@R"}}},
          {"member already, besides a blank row",
           {{{"@a", std::nullopt}, {"@a", "@R"}}, {"<NULL>", "@R"}}},
          {"two blank rows: the first filled", {{{"@a", ""}, {"@a", " "}}, {"@R", " "}}},
          {"blank row between two roles",
           {{{"@a", "@A"}, {"@a", "\t"}, {"@a", "@B"}}, {"@A", "@R", "@B"}}},
          {"ideographic space is a role: copied",
           {{{"@a", ideographic_space}}, {ideographic_space, "@R"}}},
          {"no-break space is a role: the ASCII blank row filled",
           {{{"@a", no_break_space}, {"@a", " \t\r\n\v\f"}}, {no_break_space, "@R"}}},
          {"ideographic space inside ASCII blanks is a role",
           {{{"@a", " " + ideographic_space + "\t"}, {"@a", "@B"}},
            {" " + ideographic_space + "\t", "@B", "@R"}}},
      };
  std::vector<Case> cases;
  for (const char* method : {"POST", "PUT"}) {
    for (const auto& [name, rows] : joins) {
      cases.push_back(
          {.name = std::string(method) + " " + name,
           .rows = rows.first,
           .method = method,
           .body = OneRole(R"([{"accid":"@a","operation type":"0"}])"),
           .reply =
               std::string(method) == "POST"
                   ? R"({"return":[{"code_number":"1309","role_id":"@R","accounts":[{"accid":"@a"}]}]})"
                   : R"({"return":[{"code_number":"1313","roles":[{"role_id":"@a"}]}]})",
           .absent = {kRanAgain},
           .after = {{"@a", rows.second}}});
    }
  }
  RunCases(cases, "rt-jn");
}

// One account joined to 20 roles, one request after another, ends with 20
// rows, one per role: the first join fills its blank row, each later one adds
// a copy of that row under the role, and the rows already there stay as they
// were.
TEST_F(RoleTest, TwentyJoinsLeaveTwentyRows) {
  constexpr int kJoins = 20;
  constexpr std::size_t kUpdateTimeColumn = kGroupNameColumn + 3;
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    const std::string p = std::string("rt-many-") + method + "-";
    SeedUser(p + "a", std::nullopt);
    auto rows = FullRows(p + "a");
    ASSERT_EQ(rows.size(), 1u);
    for (int i = 1; i <= kJoins; ++i) {
      SCOPED_TRACE(i);
      const std::string role = p + "R" + std::to_string(i);
      Reply r = Call(method, kRoles,
                     R"({"roles":[{"role_id":")" + role + R"(","accounts":[{"accid":")" + p +
                         R"(a","operation type":"0"}]}]})");
      EXPECT_EQ(r.body, std::string(method) == "POST"
                            ? R"({"return":[{"code_number":"1309","role_id":")" + role +
                                  R"(","accounts":[{"accid":")" + p + R"(a"}]}]})"
                            : R"({"return":[{"code_number":"1313","roles":[{"role_id":")" + p +
                                  R"(a"}]}]})");
      auto want = rows;
      if (i == 1) {
        want.front()[kGroupNameColumn] = role;
      } else {
        want.push_back(rows.front());
        want.back()[kGroupNameColumn] = role;
      }
      auto now = FullRows(p + "a");
      // The fill takes the server's new update_time.
      if (i == 1 && now.size() == 1)
        want.front()[kUpdateTimeColumn] = now.front()[kUpdateTimeColumn];
      // Stop at the first difference: a join that copied every row would
      // double them from here on.
      ASSERT_EQ(now, want);
      rows = std::move(now);
    }
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kJoins));
  }
}

// A role name that is blank (empty, or ASCII white space only) names no role:
// creation and member change refuse it at once, write nothing, not even its
// `group` row, and do not run the unit again.
TEST_F(RoleTest, BlankRoleNameIsRefused) {
  struct Name {
    std::string value, json;
  };
  const Name names[] = {{"", ""}, {" ", " "}, {"\t", R"(\t)"}, {" \r\n ", R"( \r\n )"}};
  const std::string accounts =
      R"([{"accid":"@e","operation type":"0"},{"accid":"@n","operation type":"0"},)"
      R"({"accid":"@s","operation type":"0"},{"accid":"@r","operation type":"0"},)"
      R"({"accid":"@new","operation type":"0"},{"accid":"@r","operation type":"1"}])";
  const struct {
    std::string method, accounts, reply;  // "%" stands for the role name in JSON
  } requests[] = {
      {"POST", accounts,
       R"({"return":[{"code_number":"1310","role_id":"%","accounts":[{"accid":""}]}]})"},
      {"POST", "[]",
       R"({"return":[{"code_number":"1310","role_id":"%","accounts":[{"accid":""}]}]})"},
      {"PUT", accounts,
       R"({"return":[{"code_number":"1314","roles":[{"role_id":"@e"},{"role_id":"@n"},)"
       R"({"role_id":"@s"},{"role_id":"@r"},{"role_id":"@new"},{"role_id":"@r"}]}]})"},
      {"PUT", "[]", R"({"return":null})"},
  };
  std::vector<Case> cases;
  for (const Name& name : names) {
    auto with_name = [&](std::string text) {
      for (std::size_t at; (at = text.find('%')) != std::string::npos;) {
        text.replace(at, 1, name.json);
      }
      return text;
    };
    for (const auto& request : requests) {
      // Only a member change without accounts has nothing to refuse.
      const bool refused = request.accounts != "[]" || request.method == "POST";
      cases.push_back(
          {.name = request.method + " [" + name.json + "] " + request.accounts,
           .rows = {{"@e", ""}, {"@n", std::nullopt}, {"@s", " "}, {"@r", "@A"}},
           .method = request.method,
           .body = with_name(R"({"roles":[{"role_id":"%","accounts":)" + request.accounts + "}]}"),
           .reply = with_name(request.reply),
           .lines = refused ? std::vector<std::string>{"blank role_id refused"}
                            : std::vector<std::string>{},
           .absent = refused ? std::vector<std::string>{kRanAgain}
                             : std::vector<std::string>{kRanAgain, "blank role_id refused"},
           .after = {{"@e", {""}}, {"@n", {"<NULL>"}}, {"@s", {" "}}, {"@r", {"@A"}}, {"@new", {}}},
           .roles = {{name.value, false}}});
    }
  }
  RunCases(cases, "rt-blank");
}

TEST_F(RoleTest, Deletion) {
  const std::string p = "rt-del-";
  SeedGroup(p + "R", "to go", "2021-01-01 00:00:00");
  SeedGroup(p + "E", std::nullopt, std::nullopt);
  SeedGroup(p + "T", "twice", std::nullopt);
  Seed({{"@only", "@R"},
        {"@two", "@A"},
        {"@two", "@R"},
        {"@all", "@R"},
        {"@all", "@R"},
        {"@other", "@A"},
        {"@ghost", "@X"},
        {"@listed", "@A"}},
       p);
  std::string out;
  Reply r = Call(
      "DELETE", kRoles,
      Fill(R"({"roles":[{"role_id":"@R","accounts":[{"accid":"@listed","operation type":"0"}]},)"
           R"({"role_id":"@X"},{"role_id":"@E"},{"role_id":"@T"},{"role_id":"@T"}]})",
           p),
      &out);
  EXPECT_EQ(r.body,
            Fill(R"({"return":[{"code_number":"1311","roles":[{"role_id":"@R"},{"role_id":"@E"},)"
                 R"({"role_id":"@T"}]},{"code_number":"1312","roles":[{"role_id":"@X"},)"
                 R"({"role_id":"@T"}]}]})",
                 p));
  // Cleared when the row is the account's only one (or every row carried the
  // role), deleted otherwise; the accounts listed in the request are ignored.
  ExpectRows({{"@only", {""}},
              {"@two", {"@A"}},
              {"@all", {""}},
              {"@other", {"@A"}},
              {"@ghost", {"@X"}},
              {"@listed", {"@A"}}},
             p);
  for (const char* role : {"R", "E", "T"}) EXPECT_EQ(GroupRow(p + role), std::nullopt) << role;
  EXPECT_EQ(GroupRow(p + "X"), std::nullopt);
  for (const char* line : {"查询到的accid为 @only", "@only的数量是1", "查询到的accid为 @two",
                           "@two的数量是2", "删除success @R", "进入0值判断", "删除falied @X",
                           "删除success @E", "删除success @T", "删除falied @T"}) {
    EXPECT_TRUE(HasLine(out, Fill(line, p))) << Fill(line, p) << "\n" << out;
  }
  // The name without a `group` row fails; its member's row is rolled back.
  EXPECT_LT(out.find("进入0值判断"), out.find(Fill("删除falied @X", p)));
}

TEST_F(RoleTest, DeletionOfNothing) {
  RunCases(
      {
          {.name = "empty list",
           .method = "DELETE",
           .body = R"({"roles":[]})",
           .reply = R"({"return":[{"code_number":"1311","roles":null}]})"},
          {.name = "no roles key",
           .method = "DELETE",
           .body = "{}",
           .reply = R"({"return":[{"code_number":"1311","roles":null}]})"},
          {.name = "missing role",
           .method = "DELETE",
           .body = R"({"roles":[{"role_id":"@missing"}]})",
           .reply = R"({"return":[{"code_number":"1311","roles":null},)"
                    R"({"code_number":"1312","roles":[{"role_id":"@missing"}]}]})",
           .roles = {{"@missing", false}}},
      },
      "rt-dn");
}

// A deletion runs every member's removal in one transaction. The test holds
// the second member's row of another role locked until the deletion waits on
// it, then deletes that row and commits: the member's row of the deleted
// role is now its last, so it is kept, cleared, as the first member's is.
// Had the deletion counted the member's rows as they were before that
// commit, it would have removed the account's last row.
TEST_F(RoleTest, DeletionSeesRowsRemovedWhileItWaited) {
  const std::string p = "rt-dw-";
  SeedGroup(p + "R", "to go", std::nullopt);
  // The deletion reads its members in row order: @a, then @c. @b lies between
  // them by account, so the locked reads of @a's rows stop at a row the test
  // does not hold.
  Seed({{"@c", "@A"}, {"@b", "@A"}, {"@a", "@R"}, {"@c", "@R"}}, p);
  // The test locks @c's first row by account, the row of @A, and stops
  // there: the deletion's reads of the role's rows meet no lock of the test.
  auto locker = pool_->Begin();
  ASSERT_TRUE(locker) << locker.Err().Text();
  auto locked = locker->Query(
      "select id,group_name from `user` force index(idx_user_account_id) where account_id=? "
      "order by id limit 1 for update",
      p + "c");
  ASSERT_TRUE(locked) << locked.Err().Text();
  ASSERT_EQ(locked->rows.size(), 1u);
  ASSERT_TRUE(locked->rows.front().At(0));
  ASSERT_EQ(locked->rows.front().At(1), p + "A");
  const std::string other_id = *locked->rows.front().At(0);
  Reply r;
  std::string out;
  std::thread request(
      [&] { r = Call("DELETE", kRoles, Fill(R"({"roles":[{"role_id":"@R"}]})", p), &out); });
  // A locked read of the deletion, waiting for the test's lock.
  EXPECT_TRUE(StatementSeen(
      "time_ms>200 and info like 'select % from `user` where account_id=?%for update'"))
      << "the deletion never waited for the member's rows";
  auto deleted = locker->Exec("delete from `user` where id=?", other_id);
  EXPECT_TRUE(deleted) << deleted.Err().Text();
  auto committed = locker->Commit();
  EXPECT_TRUE(committed) << committed.Err().Text();
  request.join();

  EXPECT_EQ(r.body, Fill(R"({"return":[{"code_number":"1311","roles":[{"role_id":"@R"}]}]})", p));
  ExpectRows({{"@a", {""}}, {"@b", {"@A"}}, {"@c", {""}}}, p);
  EXPECT_EQ(GroupRow(p + "R"), std::nullopt);
  // The deletion had reached @c, past @a's removal, before the commit: the
  // count it printed for @c is that of both rows.
  for (const char* line : {"@c的数量是2", "删除success @R"}) {
    EXPECT_TRUE(HasLine(out, Fill(line, p))) << Fill(line, p) << "\n" << out;
  }
}

TEST_F(RoleTest, QuerySingleRole) {
  const std::string no_group = "query  table group xxx,err:" + std::string(kNoRow) + "\n";
  RunCases(
      {
          {.name = "with members",
           .rows = {{"@a", "@R"}, {"@b", "@A"}, {"@b", "@R"}},
           .groups = {{"@R", "Desc <x> & 角色", "2021-05-06 07:08:09"}},
           .method = "GET",
           .path = "/@R",
           .reply =
               R"({"role":{"role_id":"@R","create_date":"2021-05-06 07:08:09",)"
               R"("role_desc":"Desc \u003cx\u003e \u0026 角色","accounts":[{"accid":"@a"},{"accid":"@b"}]}})",
           .out = ""},
          {.name = "without members, NULL description and time",
           .groups = {{"@E"}},
           .method = "GET",
           .path = "/@E",
           .reply = R"({"role":{"role_id":"@E","create_date":"","role_desc":"","accounts":null}})",
           .out = ""},
          {.name = "missing role",
           .method = "GET",
           .path = "/@missing",
           .reply =
               R"({"role":{"role_id":"","create_date":"","role_desc":"","accounts":[{"accid":""}]}})",
           .out = no_group},
          {.name = "members without a group row",
           .rows = {{"@c", "@G"}},
           .method = "GET",
           .path = "/@G",
           .reply =
               R"({"role":{"role_id":"","create_date":"","role_desc":"","accounts":[{"accid":"@c"},{"accid":""}]}})",
           .out = no_group},
      },
      "rt-q1");
}

TEST_F(RoleTest, QueryAllRoles) {
  const std::string p = "rt-qa-";
  SeedGroup(p + "R", "with members", "2021-05-06 07:08:09");
  SeedGroup(p + "E", std::nullopt, std::nullopt);
  Seed({{"@a", "@R"}, {"@b", "@R"}}, p);
  std::string out;
  Reply r = Call("GET", kRoles, "", &out);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(r.body.starts_with(R"({"roles":[{"role_id":)")) << r.body.substr(0, 200);
  EXPECT_TRUE(r.body.ends_with("}]}")) << r.body;

  // A role with members reads as in the single query; one without gets the
  // placeholder member where the single query answers null.
  const std::string single_head = R"({"role":)";
  Reply one = Call("GET", std::string(kRoles) + "/" + p + "R", "");
  ASSERT_TRUE(one.body.starts_with(single_head)) << one.body;
  const std::string with_members =
      one.body.substr(single_head.size(), one.body.size() - single_head.size() - 1);
  EXPECT_EQ(with_members, Fill(R"({"role_id":"@R","create_date":"2021-05-06 07:08:09",)"
                               R"("role_desc":"with members","accounts":[{"accid":"@a"},)"
                               R"({"accid":"@b"}]})",
                               p));
  EXPECT_NE(r.body.find(with_members), std::string::npos) << r.body;

  Reply empty = Call("GET", std::string(kRoles) + "/" + p + "E", "");
  EXPECT_EQ(
      empty.body,
      Fill(R"({"role":{"role_id":"@E","create_date":"","role_desc":"","accounts":null}})", p));
  EXPECT_NE(
      r.body.find(
          Fill(R"({"role_id":"@E","create_date":"","role_desc":"","accounts":[{"accid":""}]})", p)),
      std::string::npos)
      << r.body;
  // Sample roles are listed too.
  EXPECT_NE(r.body.find(R"({"role_id":"auditors",)"), std::string::npos) << r.body;
}

// A role deleted while the list runs, between the read of the names and its
// own reads: the list answers with the roles that still exist. The test holds
// `user` locked until the list waits on its first member read, deletes the
// role meanwhile, then lets the list go on.
TEST_F(RoleTest, QueryAllRolesWhileOneIsDeleted) {
  const std::string p = "rt-qd-";
  SeedGroup(p + "gone", "deleted meanwhile", "2021-05-06 07:08:09");
  SeedGroup(p + "kept", "stays", "2021-05-06 07:08:09");
  Seed({{"@a", "@gone"}, {"@b", "@kept"}}, p);

  auto locker = pool_->Acquire();
  ASSERT_TRUE(locker) << locker.Err().Text();
  auto locked = locker->Exec("lock tables `user` write");
  ASSERT_TRUE(locked) << locked.Err().Text();
  Reply r;
  std::string out;
  std::thread request([&] { r = Call("GET", kRoles, "", &out); });
  // The list's member read, waiting for the lock.
  EXPECT_TRUE(StatementSeen(
      "state like '%metadata lock%' and info like 'select account_id from user where%'"))
      << "the list never waited for the member read";
  auto deleted = pool_->Exec("delete from `group` where name=?", p + "gone");
  EXPECT_TRUE(deleted) << deleted.Err().Text();
  auto unlocked = locker->Exec("unlock tables");
  EXPECT_TRUE(unlocked) << unlocked.Err().Text();
  request.join();

  EXPECT_TRUE(r.body.starts_with(R"({"roles":[)")) << r.body.substr(0, 200);
  EXPECT_NE(r.body.find(Fill(R"({"role_id":"@kept","create_date":"2021-05-06 07:08:09",)"
                             R"("role_desc":"stays","accounts":[{"accid":"@b"}]})",
                             p)),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find(p + "gone"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"({"role_id":"auditors",)"), std::string::npos) << r.body;
  EXPECT_EQ(out, "");
}

// {"roles":[{},{},...]} of about `bytes`: each element a whole role record.
std::string EmptyRoles(std::size_t bytes) {
  std::string body = R"({"roles":[{})";
  while (body.size() + 5 < bytes) body += ",{}";
  return body + "]}";
}

TEST_F(RoleTest, BodiesWithoutRolesOrUnreadable) {
  const std::string deleted_none = R"({"return":[{"code_number":"1311","roles":null}]})";
  const struct {
    std::string name, body, post_put_reply, delete_reply, out;  // out: "" or its one line's start
  } bodies[] = {
      {"empty list", R"({"roles":[]})", R"({"return":null})", deleted_none, ""},
      {"empty object", "{}", R"({"return":null})", deleted_none, ""},
      {"empty body", "", "", "", "Unmarshal err, "},
      {"not JSON", "{roles", "", "", "Unmarshal err, "},
      {"roles of the wrong kind", R"({"roles":{"role_id":"@R"}})", "", "", "Unmarshal err, "},
      {"accid of the wrong kind", R"({"roles":[{"role_id":"@R","accounts":[{"accid":7}]}]})", "",
       "", "Unmarshal err, "},
      {"1 MiB of empty roles, over the reading budget", EmptyRoles(1 << 20), "", "",
       "Unmarshal err, json: reading would take more than "},
  };
  std::vector<Case> cases;
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    for (const auto& b : bodies) {
      Case c{.name = std::string(method) + " " + b.name,
             .method = method,
             .body = b.body,
             .reply = std::string(method) == "DELETE" ? b.delete_reply : b.post_put_reply,
             .roles = {{"@R", false}}};
      if (b.out.empty()) {
        c.out = "";
      } else {
        c.heads = {b.out};
        c.line_count = 1;
      }
      cases.push_back(std::move(c));
    }
  }
  RunCases(cases, "rt-body");
}

// A role name longer than the columns that hold it: the server refuses the
// `group` row, the unit fails and leaves nothing behind.
TEST_F(RoleTest, RoleNameTooLongForItsColumn) {
  const std::string role = "@" + std::string(130, 'x');
  // `line`: a line the failure prints.
  auto request = [&](std::string name, std::string method, std::string accounts, std::string reply,
                     std::string line) {
    return Case{.name = std::move(name),
                .rows = {{"@member", std::nullopt}},
                .method = std::move(method),
                .body = R"({"roles":[{"role_id":")" + role + R"(","accounts":)" + accounts + "}]}",
                .reply = std::move(reply),
                .lines = {std::move(line)},
                .after = {{"@new", {}}, {"@member", {"<NULL>"}}},
                .roles = {{role, false}}};
  };
  RunCases(
      {
          request("creation without accounts gets the placeholder", "POST", "[]",
                  R"({"return":[{"code_number":"1310","role_id":")" + role +
                      R"(","accounts":[{"accid":""}]}]})",
                  "向group插入报错"),
          request("creation lists its accounts", "POST", R"([{"accid":"@new"}])",
                  R"({"return":[{"code_number":"1310","role_id":")" + role +
                      R"(","accounts":[{"accid":"@new"}]}]})",
                  "插入新的user出错"),
          request("member added", "PUT", R"([{"accid":"@member","operation type":"0"}])",
                  R"({"return":[{"code_number":"1314","roles":[{"role_id":"@member"}]}]})",
                  "向group插入报错"),
          request("deletion", "DELETE", "[]",
                  R"({"return":[{"code_number":"1311","roles":null},)"
                  R"({"code_number":"1312","roles":[{"role_id":")" +
                      role + R"("}]}]})",
                  "进入0值判断"),
      },
      "rt-long");
}

// A statement refused in the middle of a unit: the unit ends failed and
// nothing of it stays, its `group` row included; the other units of the same
// request end as they would alone. The accounts holding "-bad" are the ones
// whose writes are refused.
TEST_F(RoleTest, RefusedStatementRollsBackTheUnit) {
  RunCases(
      {
          {.name = "creation",
           .rows = {{"@c-ok1", std::nullopt},
                    {"@bad-c-copy", "@c-A"},
                    {"@bad-c-blank", std::nullopt}},
           .groups = {{"@c-R2", "there before", "2018-01-01 00:00:00"}},
           .refuse_writes = true,
           .method = "POST",
           .body = R"({"roles":[)"
                   R"({"role_id":"@c-R1","accounts":[{"accid":"@c-ok1"},)"
                   R"({"accid":"@bad-c-new"},{"accid":"@c-ok2"}]},)"
                   R"({"role_id":"@c-R2","accounts":[{"accid":"@bad-c-copy"}]},)"
                   R"({"role_id":"@c-R3","accounts":[{"accid":"@bad-c-blank"}]},)"
                   R"({"role_id":"@c-R4","accounts":[{"accid":"@c-ok3"}]}]})",
           .reply =
               R"({"return":[{"code_number":"1310","role_id":"@c-R1","accounts":[)"
               R"({"accid":"@c-ok1"},{"accid":"@bad-c-new"},{"accid":"@c-ok2"}]},)"
               R"({"code_number":"1310","role_id":"@c-R2","accounts":[{"accid":"@bad-c-copy"}]},)"
               R"({"code_number":"1310","role_id":"@c-R3","accounts":[{"accid":"@bad-c-blank"}]},)"
               R"({"code_number":"1309","role_id":"@c-R4","accounts":[{"accid":"@c-ok3"}]}]})",
           .lines = {"插入新的user出错"},
           .heads = {"插入重复user出错： ", "更新空的role_id出错： "},
           .texts = {"refused by test trigger"},
           .after = {{"@c-ok1", {"<NULL>"}},
                     {"@c-ok2", {}},
                     {"@bad-c-new", {}},
                     {"@bad-c-copy", {"@c-A"}},
                     {"@bad-c-blank", {"<NULL>"}},
                     {"@c-ok3", {"@c-R4"}}},
           .roles = {{"@c-R1", false},
                     {"@c-R2", true, "there before|2018-01-01 00:00:00"},
                     {"@c-R3", false},
                     {"@c-R4", true}}},
          // The first operation creates the role's row and commits it; the
          // only operation of the second role fails and takes its `group` row
          // with it.
          {.name = "member change",
           .rows = {{"@bad-u-rm", "@u-R"},
                    {"@bad-u-rm", "@u-A"},
                    {"@bad-u-clr", "@u-R"},
                    {"@bad-u-fill", std::nullopt},
                    {"@bad-u-copy", "@u-A"},
                    {"@u-ok2", "@u-R"}},
           .refuse_writes = true,
           .method = "PUT",
           .body =
               R"({"roles":[{"role_id":"@u-R","accounts":[)"
               R"({"accid":"@u-ok","operation type":"0"},)"
               R"({"accid":"@bad-u-add","operation type":"0"},)"
               R"({"accid":"@bad-u-rm","operation type":"1"},)"
               R"({"accid":"@bad-u-clr","operation type":"1"},)"
               R"({"accid":"@bad-u-fill","operation type":"0"},)"
               R"({"accid":"@bad-u-copy","operation type":"0"},)"
               R"({"accid":"@u-ok2","operation type":"1"}]},)"
               R"({"role_id":"@u-R2","accounts":[{"accid":"@bad-u-add2","operation type":"0"}]}]})",
           .reply =
               R"({"return":[{"code_number":"1313","roles":[{"role_id":"@u-ok"},{"role_id":"@u-ok2"}]},)"
               R"({"code_number":"1314","roles":[{"role_id":"@bad-u-add"},{"role_id":"@bad-u-rm"},)"
               R"({"role_id":"@bad-u-clr"},{"role_id":"@bad-u-fill"},{"role_id":"@bad-u-copy"},)"
               R"({"role_id":"@bad-u-add2"}]}]})",
           .heads = {"进行更新role是，插入新accid失败： ",
                     "update role:删除多个user的group_name失败: ",
                     "update role:修改唯一user的group_name失败: ",
                     "update role:更新空的role_id出错： ", "插入重复user出错： "},
           .after = {{"@u-ok", {"@u-R"}},
                     {"@bad-u-add", {}},
                     {"@bad-u-rm", {"@u-R", "@u-A"}},
                     {"@bad-u-clr", {"@u-R"}},
                     {"@bad-u-fill", {"<NULL>"}},
                     {"@bad-u-copy", {"@u-A"}},
                     {"@u-ok2", {""}},
                     {"@bad-u-add2", {}}},
           .roles = {{"@u-R", true}, {"@u-R2", false}}},
          {.name = "deletion",
           .rows = {{"@d-ok", "@d-R"},
                    {"@bad-d-rm", "@d-R"},
                    {"@bad-d-rm", "@d-A"},
                    {"@d-ok2", "@d-R2"},
                    {"@bad-d-clr", "@d-R3"}},
           .groups = {{"@d-R", "d-R"}, {"@d-R2", "d-R2"}, {"@d-R3", "d-R3"}},
           .refuse_writes = true,
           .method = "DELETE",
           .body = R"({"roles":[{"role_id":"@d-R"},{"role_id":"@d-R2"},{"role_id":"@d-R3"}]})",
           .reply = R"({"return":[{"code_number":"1311","roles":[{"role_id":"@d-R2"}]},)"
                    R"({"code_number":"1312","roles":[{"role_id":"@d-R"},{"role_id":"@d-R3"}]}]})",
           .lines = {"删除falied @d-R", "删除success @d-R2", "删除falied @d-R3"},
           .heads = {"删除时出现错误： ", "置空时出现错误： "},
           .after = {{"@d-ok", {"@d-R"}},
                     {"@bad-d-rm", {"@d-R", "@d-A"}},
                     {"@d-ok2", {""}},
                     {"@bad-d-clr", {"@d-R3"}}},
           .roles = {{"@d-R", true, "d-R|<NULL>"},
                     {"@d-R2", false},
                     {"@d-R3", true, "d-R3|<NULL>"}}},
      },
      "rt-inj");
}

// A unit whose statement meets a conflict (deadlock, lock wait timeout) runs
// once more from its start in a new transaction; a second conflict, or any
// other error, fails it with nothing of it left.
TEST_F(RoleTest, ConflictedUnitRunsOnceMore) {
  const std::string add_a = OneRole(R"([{"accid":"@a","operation type":"0"}])");
  const std::string delete_r = R"({"roles":[{"role_id":"@R"}]})";
  // `seed_role`: whether "@R" has its `group` row before, `role_after`:
  // after; `again`: whether the unit runs a second time.
  auto conflicted = [](std::string name, std::vector<Seeded> rows, bool seed_role,
                       Conflict conflict, std::string method, std::string body, std::string reply,
                       bool again, After after, bool role_after) {
    Case c{.name = std::move(name),
           .rows = std::move(rows),
           .groups = seed_role ? std::vector<SeededGroup>{{"@R"}} : std::vector<SeededGroup>{},
           .conflict = std::move(conflict),
           .method = std::move(method),
           .body = std::move(body),
           .reply = std::move(reply),
           .after = std::move(after),
           .roles = {{"@R", role_after}}};
    (again ? c.lines : c.absent).push_back(kRanAgain);
    return c;
  };
  RunCases(
      {
          conflicted(
              "creation: deadlock at the role's row, done on the second run",
              {{"@a", std::nullopt}}, false, {"group", "insert", "name", 1213, 1}, "POST",
              OneRole(R"([{"accid":"@a"}])"),
              R"({"return":[{"code_number":"1309","role_id":"@R","accounts":[{"accid":"@a"}]}]})",
              true, {{"@a", {"@R"}}}, true),
          conflicted("member change: lock wait timeout at the fill, done on the second run",
                     {{"@a", std::nullopt}}, true, {"user", "update", "account_id", 1205, 1}, "PUT",
                     add_a, R"({"return":[{"code_number":"1313","roles":[{"role_id":"@a"}]}]})",
                     true, {{"@a", {"@R"}}}, true),
          conflicted("deletion: deadlock at the role's row, done on the second run", {{"@a", "@R"}},
                     true, {"group", "delete", "name", 1213, 1}, "DELETE", delete_r,
                     R"({"return":[{"code_number":"1311","roles":[{"role_id":"@R"}]}]})", true,
                     {{"@a", {""}}}, false),
          conflicted(
              "creation: conflict on both runs, failed and nothing left",
              {{"@a", std::nullopt}, {"@b", "@A"}}, false,
              {"user", "insert", "account_id", 1213, 2}, "POST",
              OneRole(R"([{"accid":"@a"},{"accid":"@b"}])"),
              R"({"return":[{"code_number":"1310","role_id":"@R","accounts":[{"accid":"@a"},{"accid":"@b"}]}]})",
              true, {{"@a", {"<NULL>"}}, {"@b", {"@A"}}}, false),
          conflicted(
              "deletion: conflict on both runs, failed and nothing left",
              {{"@a", "@R"}, {"@a", "@A"}, {"@b", "@R"}}, true,
              {"user", "delete", "account_id", 1205, 2}, "DELETE", delete_r,
              R"({"return":[{"code_number":"1311","roles":null},{"code_number":"1312","roles":[{"role_id":"@R"}]}]})",
              true, {{"@a", {"@R", "@A"}}, {"@b", {"@R"}}}, true),
          conflicted("member change: another error is not run again", {{"@a", std::nullopt}}, false,
                     {"user", "update", "account_id", 1644, 1}, "PUT", add_a,
                     R"({"return":[{"code_number":"1314","roles":[{"role_id":"@a"}]}]})", false,
                     {{"@a", {"<NULL>"}}}, false),
      },
      "rt-cf-");
}

// 50 requests at once on each write route, more than the pool has
// connections: every one completes with its own correct reply. The time is
// printed, never asserted.
TEST_F(RoleTest, BurstOfFiftyOnEachWriteRoute) {
  constexpr int kRequests = 50;
  auto role = [](int i) { return "rt-burst-" + std::to_string(i); };
  for (int i = 0; i < kRequests; ++i) SeedUser(role(i) + "-b", std::nullopt);

  // Sends bodies[i] with `method`, all at once; the replies by index.
  auto burst = [&](const char* method, const std::vector<std::string>& bodies) {
    std::vector<Reply> replies(bodies.size());
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      threads.emplace_back([&, i] {
        replies[i] = Exchange(agent_->Port(), MakeRequest(method, kRoles, bodies[i], TokenHeader()),
                              agent_->Host());
      });
    }
    for (std::thread& t : threads) t.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("[ burst    ] %zu %s requests answered in %lld ms\n", bodies.size(), method,
                static_cast<long long>(ms));
    return replies;
  };

  std::vector<std::string> bodies;
  for (int i = 0; i < kRequests; ++i) {
    bodies.push_back(R"({"roles":[{"role_id":")" + role(i) + R"(","accounts":[{"accid":")" +
                     role(i) + R"(-a"},{"accid":")" + role(i) + R"(-b"}]}]})");
  }
  std::vector<Reply> replies = burst("POST", bodies);
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("POST " + role(i));
    EXPECT_EQ(replies[i].Status(), 200) << replies[i].status_line;
    EXPECT_EQ(replies[i].body, R"({"return":[{"code_number":"1309","role_id":")" + role(i) +
                                   R"(","accounts":[{"accid":")" + role(i) + R"(-a"},{"accid":")" +
                                   role(i) + R"(-b"}]}]})");
    EXPECT_EQ(Groups(role(i) + "-a"), std::vector<std::string>{role(i)});
    EXPECT_EQ(Groups(role(i) + "-b"), std::vector<std::string>{role(i)});
  }

  bodies.clear();
  for (int i = 0; i < kRequests; ++i) {
    bodies.push_back(R"({"roles":[{"role_id":")" + role(i) + R"(","accounts":[{"accid":")" +
                     role(i) + R"(-c","operation type":"0"},{"accid":")" + role(i) +
                     R"(-a","operation type":"1"}]}]})");
  }
  replies = burst("PUT", bodies);
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("PUT " + role(i));
    EXPECT_EQ(replies[i].Status(), 200) << replies[i].status_line;
    EXPECT_EQ(replies[i].body, R"({"return":[{"code_number":"1313","roles":[{"role_id":")" +
                                   role(i) + R"(-c"},{"role_id":")" + role(i) + R"(-a"}]}]})");
    EXPECT_EQ(Groups(role(i) + "-a"), std::vector<std::string>{""});
    EXPECT_EQ(Groups(role(i) + "-c"), std::vector<std::string>{role(i)});
  }

  bodies.clear();
  for (int i = 0; i < kRequests; ++i)
    bodies.push_back(R"({"roles":[{"role_id":")" + role(i) + "\"}]}");
  replies = burst("DELETE", bodies);
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("DELETE " + role(i));
    EXPECT_EQ(replies[i].Status(), 200) << replies[i].status_line;
    EXPECT_EQ(replies[i].body,
              R"({"return":[{"code_number":"1311","roles":[{"role_id":")" + role(i) + R"("}]}]})");
    for (const char* account : {"-a", "-b", "-c"}) {
      EXPECT_EQ(Groups(role(i) + account), std::vector<std::string>{""}) << account;
    }
    EXPECT_EQ(GroupRow(role(i)), std::nullopt);
  }
}

}  // namespace
}  // namespace zandrel::test
