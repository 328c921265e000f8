// Ticket lookup over the real agent against the sample data of db/sample.sql.
#include <gtest/gtest.h>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

class TicketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A ticket whose one account has NULL and empty columns (u1003), and one
    // whose session row names no account.
    if (auto pool = TestPool()) {
      for (const char* sql :
           {"insert into `session`(account_id,access_token) values('u1003','ticket-blanks')",
            "insert into `session`(account_id,access_token) values(NULL,'ticket-no-account')"}) {
        auto added = pool->Exec(sql);
        EXPECT_TRUE(added) << added.Err().Text();
      }
    }
    agent_ = StartAgent(BaseConfig()).release();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(agent_, nullptr); }

  static inline Agent* agent_ = nullptr;
};

TEST_F(TicketTest, Replies) {
  const std::string bob =
      R"({"accid":"u1002","name":"bob","empNo":"E1002","idCardNum":"ID-0002","phone":"010-1000002",)"
      R"("mobile":"13800000002","email":"bob@example.com"})";
  const std::string blanks = R"({"accid":"u1003","name":"","empNo":"","idCardNum":"","phone":""})";
  auto success = [](const std::string& accounts) {
    return R"({"sso":{"result":"1","Result_msg":"success",)" +
           (accounts.empty() ? "" : R"("account":[)" + accounts + "],") +
           R"("rootticket":"暂时未定"}})";
  };
  struct Case {
    std::string name, body, reply;
    std::string lines;  // what standard output gains; without a final newline: its start
  };
  const Case cases[] = {
      {"no session row", R"({"ticket":"no-such-ticket"})", success(""), ""},
      {"one account", R"({"ticket":"ticket-one"})", kTicketOneReply, ""},
      {"NULL columns left out, empty ones kept", R"({"TICKET":"ticket-blanks"})", success(blanks),
       ""},
      {"two accounts in order", R"({"ticket":"ticket-two","other":1})", success(bob + "," + blanks),
       ""},
      {"account without user row", R"({"ticket":"ticket-ghost"})", kTicketFailedReply,
       "查询user信息失败: sql: no rows in result set\n"},
      {"session row without account", R"({"ticket":"ticket-no-account"})", kTicketFailedReply,
       "通过token查询失败: "},
      {"no ticket key", R"({"nothing":"here"})", success(""), ""},
      {"ticket null", R"({"ticket":null})", success(""), ""},
  };
  const std::int64_t rows_before = AuditCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t out_before = agent_->Stdout().size();
    Reply r = Post(*agent_, kTicketPath, c.body);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    const std::string gained = agent_->Stdout().substr(out_before);
    if (c.lines.ends_with("\n") || c.lines.empty()) {
      EXPECT_EQ(gained, c.lines);
    } else {  // an error text of the database layer follows
      EXPECT_TRUE(gained.starts_with(c.lines)) << gained;
      EXPECT_EQ(Lines(gained).size(), 1u) << gained;
    }
  }
  EXPECT_EQ(AuditCount(), rows_before);
}

// Tickets whose accounts have several rows, ids the column's collation takes
// for another, several session rows without a `user` row, and a NULL account
// among good ones. The rows are this test's own and go at its end.
TEST_F(TicketTest, FirstRowOfEachAccountInSessionOrder) {
  auto pool = TestPool();
  ASSERT_NE(pool, nullptr);
  const char* setup[] = {
      // Two rows of one account: the lower id is the one the ticket shows.
      "insert into `user`(account_id,name,employee_number,group_name) "
      "values('tk-two','first','N1','g1'),('tk-two','second','N2','g2')",
      // Session rows in an order that is neither the ids' nor the names'.
      "insert into `session`(account_id,access_token) values('u1003','ticket-order'),"
      "('tk-two','ticket-order'),('u1001','ticket-order')",
      // Ids as the column compares them: letter case and trailing blanks.
      "insert into `session`(account_id,access_token) values('U1001','ticket-case'),"
      "('tk-two ','ticket-case')",
      // Several ids without a row, one of them twice, among good ones.
      "insert into `session`(account_id,access_token) values('u1001','ticket-ghosts'),"
      "('tk-ghost-a','ticket-ghosts'),('u1003','ticket-ghosts'),('tk-ghost-b','ticket-ghosts'),"
      "('tk-ghost-a','ticket-ghosts')",
      // A NULL account after a good one, and before an id without a row.
      "insert into `session`(account_id,access_token) values('u1001','ticket-null-mixed'),"
      "(NULL,'ticket-null-mixed'),('tk-ghost-a','ticket-null-mixed')",
  };
  for (const char* sql : setup) {
    auto added = pool->Exec(sql);
    ASSERT_TRUE(added) << added.Err().Text();
  }
  const std::string alice =
      R"({"accid":"u1001","name":"alice","empNo":"E1001","idCardNum":"ID-0001",)"
      R"("phone":"010-1000001","mobile":"13800000001","email":"alice@example.com"})";
  const std::string blanks = R"({"accid":"u1003","name":"","empNo":"","idCardNum":"","phone":""})";
  const std::string two = R"({"accid":"tk-two","name":"first","empNo":"N1"})";
  auto success = [](const std::string& accounts) {
    return R"({"sso":{"result":"1","Result_msg":"success","account":[)" + accounts +
           R"(],"rootticket":"暂时未定"}})";
  };
  const std::string no_user = "查询user信息失败: sql: no rows in result set\n";
  const std::string null_account =
      "通过token查询失败: column account_id: NULL cannot be stored in a plain string\n";
  struct Case {
    std::string name, ticket, reply, lines;
  };
  const Case cases[] = {
      {"session order, first row of each account", "ticket-order",
       success(blanks + "," + two + "," + alice), ""},
      {"ids the collation takes", "ticket-case", success(alice + "," + two), ""},
      {"one line per session row without a user row", "ticket-ghosts", kTicketFailedReply,
       no_user + no_user + no_user},
      {"NULL account among good ones", "ticket-null-mixed", kTicketFailedReply, null_account},
      {"NULL account alone", "ticket-no-account", kTicketFailedReply, null_account},
  };
  const std::int64_t rows_before = AuditCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t out_before = agent_->Stdout().size();
    Reply r = Post(*agent_, kTicketPath, R"({"ticket":")" + c.ticket + R"("})");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(agent_->Stdout().substr(out_before), c.lines);
  }
  EXPECT_EQ(AuditCount(), rows_before);
  for (const char* sql : {"delete from `user` where account_id='tk-two'",
                          "delete from `session` where access_token in "
                          "('ticket-order','ticket-case','ticket-ghosts','ticket-null-mixed')"}) {
    auto removed = pool->Exec(sql);
    EXPECT_TRUE(removed) << removed.Err().Text();
  }
}

TEST_F(TicketTest, UnreadableBodyGetsEmptyReply) {
  const std::string cases[] = {"", "{\"ticket\":", "[1,2]", R"({"ticket":5})",
                               R"({"ticket":"a"} x)"};
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    const std::size_t out_before = agent_->Stdout().size();
    Reply r = Post(*agent_, kTicketPath, body);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("content-length"), "0");
    const std::string gained = agent_->Stdout().substr(out_before);
    EXPECT_TRUE(gained.starts_with("Unmarshal err, ")) << gained;
    EXPECT_EQ(Lines(gained).size(), 1u) << gained;
  }
}

}  // namespace
}  // namespace zandrel::test
