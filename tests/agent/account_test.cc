// The five account routes over the real agent and the real database: replies
// byte for byte, printed lines, stored rows and audit rows. Each test uses
// identifiers of its own ("at-<test>-..."), so the sample data and other tests
// do not meet it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

constexpr const char* kUsers = "/api/rest/aaaa/v1/security/users";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

class AccountTest : public LoggedInAgentTest {
 protected:
  static void SetUpTestSuite() { StartLoggedIn(BaseConfig()); }
  static void TearDownTestSuite() { StopLoggedIn(); }

  // Stores a `user` row with these columns (NULL where not given).
  void Seed(const std::optional<std::string>& accid, const std::optional<std::string>& name,
            const std::optional<std::string>& email = std::nullopt) {
    auto done =
        pool_->Exec("insert into user(account_id,name,email)values(?,?,?)", accid, name, email);
    ASSERT_TRUE(done) << done.Err().Text();
  }

  // The values of `column` in the rows of `accid`, in row order ("<NULL>" for NULL).
  std::vector<std::string> Column(const std::string& accid, const std::string& column) {
    std::vector<std::string> out;
    auto rows =
        pool_->Query("select " + column + " from user where account_id=? order by id", accid);
    EXPECT_TRUE(rows) << rows.Err().Text();
    if (rows) {
      for (const auto& row : rows->rows) out.push_back(row.At(0).value_or("<NULL>"));
    }
    return out;
  }

  std::vector<std::string> OpTypes(const std::string& subject) {
    std::vector<std::string> out;
    for (const AuditRow& row : AuditRows(subject)) {
      EXPECT_EQ(row.Sip, "127.0.0.1");
      EXPECT_EQ(row.OpText, subject + "at" + row.LogTime + row.OpType);
      out.push_back(row.OpType);
    }
    return out;
  }
};

TEST_F(AccountTest, ReadOneAccount) {
  ASSERT_TRUE(
      pool_->Exec("insert into user(account_id,name,sn,email,gender,organize,"
                  "password_sha512)values('at-one-1','Ann <A&B>','',NULL,' ','org',"
                  "'hash512')"));
  Seed("at-one-1", "second row");
  std::string out;
  Reply r = Call("GET", std::string(kUsers) + "/at-one-1", "", &out);
  // Empty text and NULL both leave their key out; a blank stays.
  EXPECT_EQ(r.body,
            R"({"account":{"accid":"at-one-1","name":"Ann \u003cA\u0026B\u003e","gender":" ",)"
            R"("o":"org","user_password_512":"hash512"}})");
  EXPECT_EQ(r.Header("content-type"), kTextPlain);
  EXPECT_EQ(out, "");
  EXPECT_EQ(OpTypes("at-one-1"), std::vector<std::string>{"View"});

  r = Call("GET", std::string(kUsers) + "/at-one-missing", "", &out);
  EXPECT_EQ(r.body, R"({"account":{}})");
  EXPECT_EQ(out, "get failed, err:sql: no rows in result set\n");
  EXPECT_TRUE(AuditRows("at-one-missing").empty());
}

TEST_F(AccountTest, ListAccounts) {
  Seed("at-list-A", "first A");
  Seed("at-list-B", "only B", "");
  Seed("at-list-A", "second A");
  const std::size_t empty_subject_rows = AuditRows("").size();
  Seed(std::nullopt, "row without identifier");
  std::string out;
  Reply r = Call("GET", kUsers, "", &out);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(r.body.starts_with(R"({"accounts":[{)")) << r.body.substr(0, 200);
  const std::string a = R"({"accid":"at-list-A","name":"first A"})";
  const std::string b = R"({"accid":"at-list-B","name":"only B"})";
  EXPECT_NE(r.body.find(a), std::string::npos);
  EXPECT_LT(r.body.find(a), r.body.find(b));
  EXPECT_EQ(r.body.find("second A"), std::string::npos);
  EXPECT_EQ(r.body.find("row without identifier"), std::string::npos);
  // Every row read is audited, the skipped ones included.
  EXPECT_EQ(OpTypes("at-list-A"), (std::vector<std::string>{"View", "View"}));
  EXPECT_EQ(OpTypes("at-list-B"), std::vector<std::string>{"View"});
  EXPECT_EQ(AuditRows("").size(), empty_subject_rows + 1);
}

TEST_F(AccountTest, CreateAccounts) {
  std::string out;
  const std::string body =
      R"({"accounts":[)"
      R"({"accid":"at-new-1","name":"N <1> & 'x'; drop table user; --","sn":"","gender":null},)"
      R"({"accid":"at-new-2","gender":"far too long for its column"},)"
      R"({"name":"element without accid"},)"
      R"({"ACCID":"at-new-1","Email":"账户@example.com"}]})";
  Reply r = Call("POST", kUsers, body, &out);
  // The fourth element names the account the first one created: it exists,
  // so it is refused and nothing of it is written.
  EXPECT_EQ(r.body,
            R"({"return":[{"code_number":"1300","accid":[{"id":"at-new-1"}]},)"
            R"({"code_number":"1301","accid":[{"id":"at-new-2"},{"id":""},{"id":"at-new-1"}]}]})");
  EXPECT_EQ(r.Header("content-type"), kTextPlain);
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 11u) << out;
  EXPECT_EQ(lines[0], "insert success, the id is ");
  EXPECT_TRUE(lines[1].starts_with("insert failed, err:Error 1406 (22001): ")) << lines[1];
  EXPECT_EQ("insert failed, err:" + lines[2], lines[1]);
  EXPECT_EQ(lines[3], "insert failed, the id is");
  EXPECT_EQ(lines[4], "insert failed, err:account has no accid");
  EXPECT_EQ(lines[6], "insert failed, the id is");
  EXPECT_EQ(lines[7], "insert failed, err:the account exists already");
  EXPECT_EQ(lines[8], "the account exists already");
  EXPECT_EQ(lines[9], "insert failed, the id is");
  EXPECT_EQ(lines[10], "");

  // Stored as sent: SQL metacharacters verbatim, empty text kept apart from NULL.
  EXPECT_EQ(Column("at-new-1", "name"),
            (std::vector<std::string>{"N <1> & 'x'; drop table user; --"}));
  EXPECT_EQ(Column("at-new-1", "sn"), (std::vector<std::string>{""}));
  EXPECT_EQ(Column("at-new-1", "gender"), (std::vector<std::string>{"<NULL>"}));
  EXPECT_EQ(Column("at-new-1", "email"), (std::vector<std::string>{"<NULL>"}));
  EXPECT_TRUE(Column("at-new-2", "id").empty());
  EXPECT_EQ(OpTypes("at-new-1"), (std::vector<std::string>{"Add", "Add"}));
  EXPECT_EQ(OpTypes("at-new-2"), std::vector<std::string>{"Add"});

  // Read back: the empty "sn" is left out, the text comes back as stored.
  r = Call("GET", std::string(kUsers) + "/at-new-1", "");
  EXPECT_EQ(r.body, R"({"account":{"accid":"at-new-1","name":"N \u003c1\u003e \u0026 'x'; )"
                    R"(drop table user; --"}})");
}

TEST_F(AccountTest, UpdateAccounts) {
  ASSERT_TRUE(
      pool_->Exec("insert into user(account_id,name,sn,email)values('at-upd-1','old','s',"
                  "'e@x')"));
  Seed("at-upd-2", "as stored");
  Seed("at-upd-3", "two rows");
  Seed("at-upd-3", "two rows");
  std::string out;
  const std::string body = R"({"accounts":[)"
                           R"({"accid":"at-upd-1","name":"new"},)"
                           R"({"accid":"at-upd-2","name":"as stored"},)"
                           R"({"accid":"at-upd-missing","name":"x"},)"
                           R"({"accid":"at-upd-3","name":"changed","sn":""},)"
                           R"({"name":"no accid"},)"
                           R"({"accid":"at-upd-3","name":"changed","sn":""}]})";
  Reply r = Call("PUT", kUsers, body, &out);
  EXPECT_EQ(r.body,
            R"({"return":[{"code_number":"1302","accid":[{"id":"at-upd-1"},{"id":"at-upd-3"}]},)"
            R"({"code_number":"1303","accid":[{"id":"at-upd-2"},{"id":"at-upd-3"}]},)"
            R"({"code_number":"1307","accid":[{"id":"at-upd-missing"},{"id":""}]}]})");
  EXPECT_EQ(out,
            "update success, affected rows:1\n"
            "加入success at-upd-1\n"
            "update success, affected rows:0\n"
            "进入 0值判断\n"
            "加入falied at-upd-2\n"
            " query accid: sql: no rows in result set\n"
            "update success, affected rows:2\n"
            "加入success at-upd-3\n"
            " query accid: account has no accid\n"
            "update success, affected rows:0\n"
            "进入 0值判断\n"
            "加入falied at-upd-3\n");
  // A partial record clears the columns it does not carry.
  EXPECT_EQ(Column("at-upd-1", "name"), std::vector<std::string>{"new"});
  EXPECT_EQ(Column("at-upd-1", "sn"), std::vector<std::string>{"<NULL>"});
  EXPECT_EQ(Column("at-upd-1", "email"), std::vector<std::string>{"<NULL>"});
  EXPECT_EQ(Column("at-upd-3", "sn"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(OpTypes("at-upd-3"), (std::vector<std::string>{"Update", "Update"}));
  EXPECT_EQ(OpTypes("at-upd-missing"), std::vector<std::string>{"Update"});
}

TEST_F(AccountTest, DeleteAccounts) {
  for (int i = 0; i < 3; ++i) Seed("at-del-1", "three rows");
  Seed("at-del-2", "secret name");
  const std::size_t empty_subject_rows = AuditRows("").size();
  std::string out;
  const std::string body = R"({"accounts":[)"
                           R"({"accid":"at-del-1","user_password_512":"hash-never-shown"},)"
                           R"({"accid":"at-del-missing"},)"
                           R"({"accid":"at-del-1"},)"
                           R"({"accid":null}]})";
  Reply r = Call("DELETE", kUsers, body, &out);
  EXPECT_EQ(r.body, R"({"return":[{"code_number":"1302","accid":[{"id":"at-del-1"}]},)"
                    R"({"code_number":"1307","accid":[{"id":"at-del-missing"},{"id":"at-del-1"},)"
                    R"({"id":""}]}]})");
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 9u) << out;
  EXPECT_TRUE(lines[0].starts_with("responseArr -> [{Account_id:0x")) << lines[0];
  EXPECT_NE(lines[0].find(" Password_sha512:0x"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("{Account_id:<nil> Name:<nil>"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("u -> {Account_id:0x")) << lines[1];
  EXPECT_EQ(lines[2], "加入success at-del-1");
  EXPECT_TRUE(lines[3].starts_with("u -> {Account_id:0x")) << lines[3];
  EXPECT_EQ(lines[4], " query accid: sql: no rows in result set");
  EXPECT_EQ(lines[6], " query accid: sql: no rows in result set");
  EXPECT_EQ(lines[8], " query accid: account has no accid");
  // The dumps show no field text.
  for (const char* text : {"hash-never-shown", "at-del-1\n", "at-del-missing"}) {
    EXPECT_EQ(lines[0].find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(Column("at-del-1", "id").empty());
  EXPECT_EQ(Column("at-del-2", "name"), std::vector<std::string>{"secret name"});
  EXPECT_EQ(OpTypes("at-del-1"), (std::vector<std::string>{"Delete", "Delete"}));
  EXPECT_EQ(OpTypes("at-del-missing"), std::vector<std::string>{"Delete"});
  EXPECT_EQ(AuditRows("").size(), empty_subject_rows + 1);
}

// With the audit table gone the writes still commit and answer as usual;
// each lost audit row prints the error and "日志插入失败", at the batch's
// commit, before the elements' lines (printed once the batch's outcome is
// known).
TEST_F(AccountTest, WritesWithoutTheAuditTable) {
  ASSERT_TRUE(pool_->Exec("rename table `4a_log` to `4a_log_at_away`"));
  struct PutBack {
    mysql::Pool& pool;
    ~PutBack() { EXPECT_TRUE(pool.Exec("rename table `4a_log_at_away` to `4a_log`")); }
  } put_back{*pool_};
  struct Case {
    std::string method, body, reply;
    std::size_t before;              // lines printed before the batch runs
    std::vector<std::string> lines;  // besides the lost rows' lines
  };
  const Case cases[] = {
      {"POST",
       R"({"accounts":[{"accid":"at-away-1","name":"a"},{"accid":"at-away-2"}]})",
       R"({"return":[{"code_number":"1300","accid":[{"id":"at-away-1"},{"id":"at-away-2"}]}]})",
       0,
       {"insert success, the id is ", "insert success, the id is "}},
      {"PUT",
       R"({"accounts":[{"accid":"at-away-1","name":"b"},{"accid":"at-away-2","name":"b"}]})",
       R"({"return":[{"code_number":"1302","accid":[{"id":"at-away-1"},{"id":"at-away-2"}]}]})",
       0,
       {"update success, affected rows:1", "加入success at-away-1",
        "update success, affected rows:1", "加入success at-away-2"}},
      {"DELETE",
       R"({"accounts":[{"accid":"at-away-1"},{"accid":"at-away-2"}]})",
       R"({"return":[{"code_number":"1302","accid":[{"id":"at-away-1"},{"id":"at-away-2"}]}]})",
       1,
       {"", "", "加入success at-away-1", "", "加入success at-away-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::string out;
    Reply r = Call(c.method, kUsers, c.body, &out);
    EXPECT_EQ(r.body, c.reply);
    const std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), c.lines.size() + 4) << out;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      if (!c.lines[i].empty()) {  // "": a dump line
        EXPECT_EQ(lines[i < c.before ? i : i + 4], c.lines[i]);
      }
    }
    for (std::size_t row = 0; row < 2; ++row) {
      const std::string& error = lines[c.before + 2 * row];
      EXPECT_TRUE(error.starts_with("Error 1146 (42S02): ")) << error;
      EXPECT_NE(error.find("4a_log"), std::string::npos) << error;
      EXPECT_EQ(lines[c.before + 2 * row + 1], "日志插入失败");
    }
  }
  EXPECT_TRUE(Column("at-away-1", "id").empty()) << "created, changed, then deleted";
}

// A batch whose transaction the server ends (here: its connection killed
// while a statement waits for a row lock) stored nothing: its elements run
// again, each in a transaction of its own, and succeed; the batch before it
// stays committed. Every element ends with its write and its audit row.
TEST_F(AccountTest, KilledBatchRunsItsElementsAgain) {
  constexpr int kAccounts = 600;  // a first batch of 500, then one of 100
  auto id = [](int i) { return "at-abort-" + std::to_string(1000 + i); };
  std::string body = R"({"accounts":[)";
  for (int i = 0; i < kAccounts; ++i) {
    Seed(id(i), "old");
    body += (i > 0 ? "," : "") + (R"({"accid":")" + id(i) + R"(","name":"new"})");
  }
  body += "]}";
  // Holds the row of element 550, so the second batch waits there.
  auto locker = pool_->Begin();
  ASSERT_TRUE(locker) << locker.Err().Text();
  ASSERT_TRUE(locker->Query("select id from user where account_id=? for update", id(550)));

  std::string out;
  Reply r;
  std::thread request([&] { r = Call("PUT", kUsers, body, &out); });
  // The agent's connection once its update has waited for that lock a while.
  auto waiting = [&]() -> std::string {
    auto row = pool_->QueryRow(
        "select id from information_schema.processlist where id<>connection_id() and "
        "info like 'update user set%' and time_ms>300");
    return row && row->At(0) ? *row->At(0) : "";
  };
  std::string victim;
  for (int i = 0; i < 500 && (victim = waiting()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(victim.empty()) << "the update never waited for the lock";
  if (!victim.empty()) {
    EXPECT_TRUE(pool_->Exec("kill " + victim));
  }
  (void)locker->Rollback();
  request.join();

  std::string changed = R"({"return":[{"code_number":"1302","accid":[)";
  for (int i = 0; i < kAccounts; ++i) {
    changed += (i > 0 ? "," : "") + (R"({"id":")" + id(i) + R"("})");
  }
  EXPECT_EQ(r.body, changed + "]}]}");
  for (int i : {0, 499, 500, 549, 550, 599}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Column(id(i), "name"), std::vector<std::string>{"new"});
    EXPECT_EQ(OpTypes(id(i)), std::vector<std::string>{"Update"});
  }
  // One line says why the second batch ran again; the lines of its first run
  // are not printed, so each element prints its outcome once.
  const std::vector<std::string> lines = Lines(out);
  const auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("account batch rolled back ("), 1) << out;
  EXPECT_EQ(count("update failed, err:"), 0) << out;
  EXPECT_EQ(count("加入success "), kAccounts);
}

TEST_F(AccountTest, BodiesWithoutAccountsOrUnreadable) {
  struct Case {
    std::string name, body, reply, out;
  };
  const Case cases[] = {
      {"empty object", "{}", R"({"return":null})", ""},
      {"empty list", R"({"accounts":[]})", R"({"return":null})", ""},
      {"null", "null", R"({"return":null})", ""},
      {"not JSON", "{accounts", "", "Unmarshal err, "},
      {"empty body", "", "", "Unmarshal err, "},
      {"accid of the wrong kind", R"({"accounts":[{"accid":7}]})", "", "Unmarshal err, "},
      {"accounts of the wrong kind", R"({"accounts":{"accid":"x"}})", "", "Unmarshal err, "},
  };
  const std::int64_t audit_before = AuditCount();
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.name);
      std::string out;
      Reply r = Call(method, kUsers, c.body, &out);
      EXPECT_EQ(r.body, c.reply);
      if (c.out.empty()) {
        // Deletion dumps the (empty) list it read.
        EXPECT_EQ(out, std::string(method) == "DELETE" ? "responseArr -> []\n" : "");
      } else {
        EXPECT_TRUE(out.starts_with(c.out)) << out;
        EXPECT_EQ(Lines(out).size(), 1u) << out;
      }
    }
  }
  EXPECT_EQ(AuditCount(), audit_before);
}

}  // namespace
}  // namespace zandrel::test
