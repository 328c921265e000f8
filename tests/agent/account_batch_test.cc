// Account writes of concurrent requests over the same accounts: the lock
// order of a batch, what its lookups see of rows committed while it runs,
// and creations of an account that exists or is being created. Each test
// uses identifiers of its own ("ab-<test>-...").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsers = "/api/rest/aaaa/v1/security/users";

// {"accounts":[{"accid":id,"name":name},...]}; `name` empty: "accid" alone.
std::string Body(const std::vector<std::string>& ids, const std::string& name) {
  std::string body = R"({"accounts":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    body += (i > 0 ? "," : "") + (R"({"accid":")" + ids[i] + "\"");
    if (!name.empty()) body += R"(,"name":")" + name + "\"";
    body += "}";
  }
  return body + "]}";
}

// One entry of a reply: its code and its identifiers, in order.
std::string Entry(const std::string& code, const std::vector<std::string>& ids) {
  std::string out = R"({"code_number":")" + code + R"(","accid":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += (i > 0 ? "," : "") + (R"({"id":")" + ids[i] + R"("})");
  }
  return out + "]}";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AccountBatchTest : public LoggedInAgentTest {
 protected:
  static void SetUpTestSuite() { StartLoggedIn(BaseConfig()); }
  static void TearDownTestSuite() { StopLoggedIn(); }

  void Seed(const std::vector<std::string>& ids, const std::string& name) {
    std::string sql = "insert into user(account_id,name)values";
    std::vector<mysql::Param> params;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      sql += i == 0 ? "(?,?)" : ",(?,?)";
      params.push_back(mysql::ToParam(ids[i]));
      params.push_back(mysql::ToParam(name));
    }
    auto done = pool_->Exec(sql, mysql::ParamList(params));
    ASSERT_TRUE(done) << done.Err().Text();
  }

  // The names of the rows of `accid`, in row order.
  std::vector<std::string> Names(const std::string& accid) {
    std::vector<std::string> out;
    auto rows = pool_->Query("select name from user where account_id=? order by id", accid);
    EXPECT_TRUE(rows) << rows.Err().Text();
    if (rows) {
      for (const auto& row : rows->rows) out.push_back(row.At(0).value_or("<NULL>"));
    }
    return out;
  }

  // Rows of `user` and audit rows of `op_type` of the identifiers starting with `prefix`.
  std::int64_t Count(const std::string& sql, const std::string& prefix) {
    auto row = pool_->QueryRow(sql, prefix);
    EXPECT_TRUE(row && row->At(0)) << (row ? "NULL" : row.Err().Text());
    return row && row->At(0) ? std::stoll(*row->At(0)) : -1;
  }

  // Waits until an agent statement starting with `statement` has waited for
  // a lock for a while; false after 10 s.
  bool WaitsForLock(const std::string& statement) {
    return PollUntil(
        [&] {
          auto row = pool_->QueryRow(
              "select count(*) from information_schema.processlist where id<>connection_id() "
              "and info like concat(?,'%') and time_ms>300",
              statement);
          return row && row->At(0) && *row->At(0) != "0";
        },
        10s);
  }
};

// Two requests change the same 300 accounts at once, listed in opposite
// orders. Each batch takes its row locks in account order, so neither waits
// for the other in a cycle: no deadlock, and every element of both is
// changed, 20 times over.
TEST_F(AccountBatchTest, OppositeOrdersOverTheSameAccountsNeverFail) {
  constexpr int kRuns = 20;
  constexpr int kAccounts = 300;
  int failed = 0, deadlocks = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<std::string> ids;
    for (int i = 0; i < kAccounts; ++i) {
      ids.push_back("ab-opp-" + std::to_string(run) + "-" + std::to_string(1000 + i));
    }
    Seed(ids, "old");
    std::vector<std::string> reversed(ids.rbegin(), ids.rend());
    // Different values, so each update changes its rows and answers 1302.
    Reply forward, backward;
    std::string out_forward, out_backward;
    std::thread a([&] { forward = Call("PUT", kUsers, Body(ids, "a"), &out_forward); });
    std::thread b([&] { backward = Call("PUT", kUsers, Body(reversed, "b"), &out_backward); });
    a.join();
    b.join();
    EXPECT_EQ(forward.body, R"({"return":[)" + Entry("1302", ids) + "]}");
    EXPECT_EQ(backward.body, R"({"return":[)" + Entry("1302", reversed) + "]}");
    failed += Contains(forward.body, "\"1303\"") + Contains(backward.body, "\"1303\"");
    const std::string out = out_forward + out_backward;
    EXPECT_FALSE(Contains(out, "Deadlock")) << out.substr(0, 2000);
    deadlocks += Contains(out, "Deadlock");
    EXPECT_EQ(Count("select count(*) from 4a_log where SubUser like concat(?,'%') and "
                    "OpType='Update'",
                    "ab-opp-" + std::to_string(run) + "-"),
              2 * kAccounts);
  }
  std::printf(
      "[ figures  ] opposite orders: %d runs of 2 x %d accounts, %d replies with failed "
      "elements, %d with a deadlock\n",
      kRuns, kAccounts, failed, deadlocks);
}

// A lookup sees what is committed when it runs: an account created while
// the batch waits for a row lock of an earlier element is found, and
// changed or deleted with the rest.
TEST_F(AccountBatchTest, LookupsSeeAccountsCommittedWhileTheBatchRuns) {
  struct Case {
    std::string method, statement;  // the statement that waits for the lock
  };
  const Case cases[] = {{"PUT", "update user set"}, {"DELETE", "delete from user"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string first = "ab-fresh-" + c.method + "-1";
    const std::string later = "ab-fresh-" + c.method + "-2";  // after `first` in lock order
    Seed({first}, "old");
    auto row_id = pool_->QueryRow("select id from user where account_id=?", first);
    ASSERT_TRUE(row_id && row_id->At(0));
    // Locked by its primary key: the row alone, no gap beside it, so the test
    // can insert the later account while it holds the lock.
    auto locker = pool_->Begin();
    ASSERT_TRUE(locker) << locker.Err().Text();
    ASSERT_TRUE(locker->Query("select id from user where id=? for update", *row_id->At(0)));
    std::string out;
    Reply r;
    std::thread request([&] { r = Call(c.method, kUsers, Body({first, later}, "new"), &out); });
    const bool waited = WaitsForLock(c.statement);
    EXPECT_TRUE(waited) << "the batch never waited for the lock";
    // Created and committed while the batch waits.
    Seed({later}, "old");
    (void)locker->Rollback();
    request.join();
    EXPECT_EQ(r.body, R"({"return":[)" + Entry("1302", {first, later}) + "]}") << out;
    const std::vector<std::string> gone;
    const std::vector<std::string> changed = {"new"};
    EXPECT_EQ(Names(later), c.method == "PUT" ? changed : gone);
    EXPECT_EQ(Names(first), c.method == "PUT" ? changed : gone);
  }
}

// Creating an account that exists (in any case, with trailing blanks: as
// the column compares it) writes nothing and answers 1301 with a line; the
// element is audited as every element is.
TEST_F(AccountBatchTest, CreatingAnExistingAccountWritesNothing) {
  Seed({"ab-exists"}, "stored");
  struct Case {
    std::string name, id;
  };
  const Case cases[] = {
      {"same text", "ab-exists"}, {"other case", "AB-Exists"}, {"trailing blank", "ab-exists "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fresh = "ab-exists-new-" + std::to_string(&c - cases);
    std::string out;
    Reply r = Call("POST", kUsers, Body({c.id, fresh}, "other"), &out);
    EXPECT_EQ(r.body,
              R"({"return":[)" + Entry("1300", {fresh}) + "," + Entry("1301", {c.id}) + "]}");
    EXPECT_EQ(out,
              "insert failed, err:the account exists already\n"
              "the account exists already\n"
              "insert failed, the id is\n"
              "insert success, the id is \n"
              "\n");
    EXPECT_EQ(Names("ab-exists"), std::vector<std::string>{"stored"});
    EXPECT_EQ(Names(fresh), std::vector<std::string>{"other"});
    EXPECT_EQ(AuditRows(c.id).size(), 1u + (&c - cases));
  }
}

// Two requests create the same 50 new accounts at once, in opposite
// orders: each account is created once, by one of them, and the other
// answers it 1301. 20 times over.
TEST_F(AccountBatchTest, ConcurrentCreationsOfOneAccountCreateItOnce) {
  constexpr int kRuns = 20;
  constexpr int kAccounts = 50;
  int twice = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string prefix = "ab-twice-" + std::to_string(run) + "-";
    std::vector<std::string> ids;
    for (int i = 0; i < kAccounts; ++i) ids.push_back(prefix + std::to_string(100 + i));
    std::vector<std::string> reversed(ids.rbegin(), ids.rend());
    Reply a, b;
    std::thread ta([&] { a = Call("POST", kUsers, Body(ids, "a")); });
    std::thread tb([&] { b = Call("POST", kUsers, Body(reversed, "b")); });
    ta.join();
    tb.join();
    for (const std::string& id : ids) {
      const std::string item = R"({"id":")" + id + R"("})";
      // Listed once in each reply: under 1300 in exactly one of them.
      const auto created = [&](const std::string& body) {
        const auto at = body.find(item);
        const auto failed = body.find(R"("code_number":"1301")");
        return at != std::string::npos && (failed == std::string::npos || at < failed);
      };
      EXPECT_NE(created(a.body), created(b.body)) << id << "\n" << a.body << "\n" << b.body;
    }
    const std::int64_t rows =
        Count("select count(*) from user where account_id like concat(?,'%')", prefix);
    EXPECT_EQ(rows, kAccounts);
    twice += rows != kAccounts;
    EXPECT_EQ(Count("select count(*) from 4a_log where SubUser like concat(?,'%') and OpType='Add'",
                    prefix),
              2 * kAccounts);
  }
  std::printf(
      "[ figures  ] concurrent creations: %d runs of 2 x %d accounts, %d runs with an "
      "account stored twice\n",
      kRuns, kAccounts, twice);
}

}  // namespace
}  // namespace zandrel::test
