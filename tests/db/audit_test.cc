// The audit writer through the agent's database module, on the program's
// shared server.
#include "store/audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/store_fixture.h"

namespace zandrel::store::audit {
namespace {

// Splits on newlines. A trailing newline adds no empty entry and empty text gives an empty vector,
// so "a\nb\n" counts as 2 lines and the tests can compare the size with two lines per lost row.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// `count` subjects "<prefix>0000", "<prefix>0001", ...
std::vector<std::string> Subjects(const std::string& prefix, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    // Pads the number to four digits: 7 becomes "0007" and 1200 stays as it is. The min keeps the
    // unsigned subtraction from wrapping once a number has more than four digits. Up to 9999 the
    // padding makes text order equal to numeric order, which the sort in
    // ConcurrentLogsShareTheirInserts depends on.
    out.push_back(prefix + std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n);
  }
  return out;
}

class AuditTest : public store_testing::StoreTest {
 protected:
  // LogAll to its end.
  void WriteAll(const std::vector<std::string>& subjects, const std::string& ip,
                const std::string& op_type) {
    // The lambda captures the arguments by reference, and the coroutine reads them through the
    // closure, so all of them have to outlive the run. That holds because Run is called and
    // finished within this one statement.
    Run([&]() -> Task<void> { co_await LogAll(subjects, ip, op_type); });
  }

  template <class Fn>
  static std::string Printed(Fn&& fn) {
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one stdout capture at a time, so fn must not call Printed itself.
    fn();
    return ::testing::internal::GetCapturedStdout();
  }

  // The stored rows whose SubUser starts with `prefix`, in insert order.
  std::vector<AuditRow> Stored(const std::string& prefix) {
    // The prefix is bound as a parameter but still works as a LIKE pattern, so a "%" or "_" in it
    // would match more than itself. The prefixes used here contain neither.
    auto rows = pool_->Query("select " + mysql::ColumnList<AuditRow>() +
                                 " from 4a_log where SubUser like concat(?,'%') order by id",
                             prefix);
    // EXPECT instead of ASSERT, because ASSERT needs a function that returns void. A failed query
    // yields an empty vector, which a caller checking for no rows would accept; this recorded
    // failure is what still fails the test.
    EXPECT_TRUE(rows.Ok()) << rows.Err().Text();
    if (!rows) return {};
    auto written = mysql::MapRows<AuditRow>(*rows);
    EXPECT_TRUE(written.Ok()) << written.Err().Text();
    return written ? *written : std::vector<AuditRow>{};
  }

  // The server's count of insert statements so far.
  long long Inserts() {
    // The global counter covers every session on the server, so a difference between two readings
    // is exact only while no other client inserts. Column 0 of the reply is the variable's name
    // and column 1 its value.
    auto n = pool_->QueryRow("show global status like 'Com_insert'");
    EXPECT_TRUE(n.Ok()) << n.Err().Text();
    return n && n->At(1) ? std::stoll(*n->At(1)) : -1;
  }

  void Forget(const std::string& prefix) {
    // Removes what an earlier run or case left under the prefix, since the checks compare exact
    // row counts. A failing ASSERT here leaves Forget but not the calling test.
    auto deleted = pool_->Exec("delete from 4a_log where SubUser like concat(?,'%')", prefix);
    ASSERT_TRUE(deleted.Ok()) << deleted.Err().Text();
  }

  // Renames 4a_log away; the destructor puts it back, also when a check
  // failed on the way.
  struct TableAway {
    explicit TableAway(mysql::Pool& p) : pool(p) {
      // Records whether the rename worked, so the destructor does not try to move back a table
      // that was not moved. Tests can check the flag before they rely on the table being missing.
      away = pool.Exec("rename table `4a_log` to `4a_log_zt_away`").Ok();
    }
    ~TableAway() {
      if (away) {
        EXPECT_TRUE(pool.Exec("rename table `4a_log_zt_away` to `4a_log`").Ok());
      }
    }
    // Held by reference: the pool must outlive this object, because the destructor still runs a
    // statement on it.
    mysql::Pool& pool;
    bool away = false;
  };
};

// Every row of one call: the subject, the fixed columns, one time text.
void ExpectRows(const std::vector<AuditRow>& stored, const std::vector<std::string>& subjects,
                const std::string& ip, const std::string& opType) {
  // Must come first: it keeps stored[i] in range, and when both lists are empty the loop does not
  // run, so stored.front() is not called on an empty vector.
  ASSERT_EQ(stored.size(), subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    SCOPED_TRACE(i);
    const AuditRow& row = stored[i];
    // ASSERT inside the loop stops at the first wrong row, so one shift in the order does not
    // report hundreds of failures. It returns from this helper only; the calling test goes on.
    ASSERT_EQ(row.SubUser, subjects[i]);
    ASSERT_EQ(row.App, "zandrel");
    ASSERT_EQ(row.Sip, ip);
    ASSERT_EQ(row.AppModule, "账户管理");
    ASSERT_EQ(row.OpType, opType);
    ASSERT_EQ(row.LogTime, stored.front().LogTime) << "one time text per call";
    // The text is rebuilt from the stored time, since the test cannot know it beforehand. Subject
    // "zt-batch-0000" with "View" gives "zt-batch-0000at", then LogTime, then "View".
    ASSERT_EQ(row.OpText, subjects[i] + "at" + row.LogTime + opType);
  }
}

TEST_F(AuditTest, InsertFollowsTheAuditRecord) {
  EXPECT_EQ(mysql::InsertSql<AuditRow>("4a_log"),
            "insert into 4a_log(SubUser,App,Sip,AppModule,OpType,OpText,LogTime)"
            "values(?,?,?,?,?,?,?)");
  // A single row must give the same text from both builders; with more rows only the parenthesised
  // group repeats, so three rows of seven columns carry 21 placeholders.
  EXPECT_EQ(mysql::InsertRowsSql<AuditRow>("4a_log", 1), mysql::InsertSql<AuditRow>("4a_log"));
  EXPECT_EQ(mysql::InsertRowsSql<AuditRow>("4a_log", 3),
            "insert into 4a_log(SubUser,App,Sip,AppModule,OpType,OpText,LogTime)"
            "values(?,?,?,?,?,?,?),(?,?,?,?,?,?,?),(?,?,?,?,?,?,?)");
}

TEST_F(AuditTest, LogAllWritesOneRowPerSubjectInOrder) {
  // Unsorted and with a duplicate on purpose: the rows must come back as b, a, b, so sorting or
  // merging equal subjects would fail the test.
  const std::vector<std::string> subjects = {"zt-audit-b", "zt-audit-a", "zt-audit-b"};
  EXPECT_EQ(Printed([&] { WriteAll(subjects, "10.1.1.20", "View"); }), "");
  EXPECT_EQ(Printed([&] { WriteAll({}, "10.1.1.20", "View"); }), "") << "no subject, no row";

  auto rows = pool_->Query("select " + mysql::ColumnList<AuditRow>() +
                           " from 4a_log where SubUser like 'zt-audit-%' order by id");
  ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
  auto written = mysql::MapRows<AuditRow>(*rows);
  ASSERT_TRUE(written.Ok()) << written.Err().Text();
  // Exactly three rows: this also shows that the call with an empty list stored nothing. It needs
  // the table to hold no other rows with this prefix.
  ASSERT_EQ(written->size(), subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    SCOPED_TRACE(i);
    const AuditRow& row = (*written)[i];
    EXPECT_EQ(row.SubUser, subjects[i]);
    EXPECT_EQ(row.App, "zandrel");
    EXPECT_EQ(row.Sip, "10.1.1.20");
    EXPECT_EQ(row.AppModule, "账户管理");
    EXPECT_EQ(row.OpType, "View");
    EXPECT_EQ(row.LogTime.size(), 19u) << row.LogTime;
    EXPECT_EQ(row.OpText, subjects[i] + "at" + row.LogTime + "View");
  }
}

TEST_F(AuditTest, EachFailedRowPrintsItsOwnTwoLines) {
  // Two full batches and a batch of one, all refused.
  const std::vector<std::string> subjects = Subjects("zt-away-", 2 * kAuditBatchRows + 1);
  std::vector<std::string> lines;
  {
    TableAway table(*pool_);
    // Without the table really gone, the call would store the rows and the checks on printed lines
    // would fail for a misleading reason.
    ASSERT_TRUE(table.away);
    lines = Lines(Printed([&] { WriteAll(subjects, "10.1.1.21", "Add"); }));
  }
  // The table is back by now, because the closing brace ran the destructor; Stored below needs it
  // under its own name. The size check keeps the indexing by pairs in range: row 3 owns lines[6]
  // and lines[7].
  ASSERT_EQ(lines.size(), 2 * subjects.size());
  for (std::size_t row = 0; row < subjects.size(); ++row) {
    SCOPED_TRACE(row);
    ASSERT_TRUE(lines[2 * row].starts_with("Error 1146 (42S02): ")) << lines[2 * row];
    ASSERT_NE(lines[2 * row].find("4a_log"), std::string::npos) << lines[2 * row];
    ASSERT_EQ(lines[2 * row + 1], "日志插入失败");
  }
  EXPECT_TRUE(Stored("zt-away-").empty());
}

TEST_F(AuditTest, LogAllStoresEveryBatchInOrder) {
  const std::string prefix = "zt-batch-";
  Forget(prefix);
  // Two full batches and a remainder.
  const std::vector<std::string> subjects = Subjects(prefix, 2 * kAuditBatchRows + 201);
  EXPECT_EQ(Printed([&] { WriteAll(subjects, "10.1.1.22", "View"); }), "");
  // ExpectRows compares each LogTime with that of the first row, so the time must be taken once
  // for the whole call and not once per batch.
  ExpectRows(Stored(prefix), subjects, "10.1.1.22", "View");
}

TEST_F(AuditTest, NoSubjectSendsNoStatement) {
  auto inserts = [&] {
    auto n = pool_->QueryRow("show global status like 'Com_insert'");
    EXPECT_TRUE(n.Ok()) << n.Err().Text();
    return n && n->At(1) ? std::stoll(*n->At(1)) : -1;
  };
  // Reading the status is not an insert, so the measurement does not move the counter it measures.
  const long long before = inserts();
  EXPECT_EQ(Printed([&] { WriteAll({}, "10.1.1.23", "View"); }), "");
  EXPECT_EQ(inserts(), before);
  // The counter does see LogAll's statements.
  Forget("zt-none-");
  EXPECT_EQ(Printed([&] { WriteAll({"zt-none-a"}, "10.1.1.23", "View"); }), "");
  // Without this second half, a counter that stayed still for some other reason would also pass
  // the equality above. The delete in Forget does not count as an insert.
  EXPECT_GT(inserts(), before);
}

// A row the column cannot hold fails in its batch; only that row is lost,
// with one pair of lines, and the rows around it keep their order.
TEST_F(AuditTest, AFailingRowCostsOnlyItself) {
  // In a non-strict mode the server shortens an overlong value with a warning and stores it, so
  // none of the refusals below would happen.
  auto mode = pool_->QueryRow("select @@global.sql_mode");
  ASSERT_TRUE(mode.Ok()) << mode.Err().Text();
  ASSERT_NE(mode->At(0).value_or("").find("STRICT_TRANS_TABLES"), std::string::npos)
      << "the server must refuse a value too long for its column";

  struct Case {
    std::string name;
    std::size_t count;
    std::vector<std::size_t> bad;  // subjects too long for SubUser
  };
  // Indexes are zero-based: kAuditBatchRows - 1 ends the first batch and kAuditBatchRows opens the
  // second, so the border case spoils two batches with one bad row each. Index 700 lies in the
  // second batch only while kAuditBatchRows is between 351 and 700.
  const std::vector<Case> cases = {
      {"middle of the second batch", 2 * kAuditBatchRows + 201, {700}},
      {"last row of the remainder", 2 * kAuditBatchRows + 201, {2 * kAuditBatchRows + 200}},
      {"both sides of a batch border",
       2 * kAuditBatchRows + 201,
       {kAuditBatchRows - 1, kAuditBatchRows}},
      {"a remainder of one", kAuditBatchRows + 1, {kAuditBatchRows}},
      {"a single subject", 1, {0}},
  };
  const std::string prefix = "zt-fail-";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget(prefix);
    std::vector<std::string> subjects = Subjects(prefix, c.count);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      if (std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end()) {
        // The suffix alone is 129 characters, so the length of the prefix does not matter. The
        // prefix stays in front, so a row stored in shortened form would still be found by Stored
        // and break the count.
        subjects[i] += std::string(129, 'x');
      } else {
        kept.push_back(subjects[i]);
      }
    }
    const std::vector<std::string> lines =
        Lines(Printed([&] { WriteAll(subjects, "10.1.1.24", "Update"); }));
    // Only bad rows may print, though good rows shared their refused batch. The border case has
    // two bad rows and so expects 4 lines, not two for every row of both batches.
    ASSERT_EQ(lines.size(), 2 * c.bad.size());
    for (std::size_t i = 0; i < c.bad.size(); ++i) {
      EXPECT_TRUE(lines[2 * i].starts_with("Error 1406 (22001): ")) << lines[2 * i];
      EXPECT_NE(lines[2 * i].find("SubUser"), std::string::npos) << lines[2 * i];
      EXPECT_EQ(lines[2 * i + 1], "日志插入失败");
    }
    // Checks order and the shared LogTime together, so good rows from a refused batch must still
    // carry the same time as the rest of the call and keep their place.
    ExpectRows(Stored(prefix), kept, "10.1.1.24", "Update");
  }
}

// Inside a write's transaction: the audit rows commit with the write. A row
// the server refuses is lost alone, with its two lines, and the write still
// commits.
TEST_F(AuditTest, CommitWithAuditStoresTheRowsWithTheWrite) {
  struct Case {
    std::string name;
    std::size_t count;
    std::vector<std::size_t> bad;  // subjects too long for SubUser
    bool table_away;
  };
  const std::vector<Case> cases = {
      {"every row stored, over two statements", kAuditBatchRows + 3, {}, false},
      {"one row too long", 3, {1}, false},
      {"the audit table missing", 3, {}, true},
  };
  const std::string prefix = "zt-tx-";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget(prefix);
    // The final check wants exactly one user row, so one left by the previous case has to go
    // first.
    ASSERT_TRUE(pool_->Exec("delete from user where account_id=?", prefix + "write"));
    std::vector<std::string> subjects = Subjects(prefix, c.count), kept;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      if (std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end()) {
        subjects[i] += std::string(129, 'x');
      } else if (!c.table_away) {
        // With the table away no subject can be stored, so kept stays empty and ExpectRows then
        // expects no rows at all.
        kept.push_back(subjects[i]);
      }
    }
    std::vector<std::string> lines;
    {
      // Declared before tx, so it is destroyed after it: the transaction object is gone before the
      // table gets its name back. The optional leaves the table alone in the cases that need it.
      std::optional<TableAway> away;
      if (c.table_away) away.emplace(*pool_);
      auto tx = Run([] { return store::Begin(); });
      ASSERT_TRUE(tx) << tx.Err().Text();
      ASSERT_TRUE(Run([&]() -> Task<mysql::Result<std::uint64_t>> {
        co_return co_await tx->Exec("insert into user(account_id)values(?)", prefix + "write");
      }));
      // Starts as an error, so the check below passes only if CommitWithAudit really ran and
      // returned success.
      mysql::Result<void> committed = mysql::Error::Local("not run");
      lines = Lines(Printed([&] {
        committed = Run([&]() -> Task<mysql::Result<void>> {
          co_return co_await CommitWithAudit(*tx, subjects, "10.1.1.26", "Add");
        });
      }));
      EXPECT_TRUE(committed) << committed.Err().Text();
    }
    // One bad subject gives 2 lines; the missing table loses all 3 rows and gives 6.
    const std::size_t lost = c.table_away ? c.count : c.bad.size();
    ASSERT_EQ(lines.size(), 2 * lost);
    for (std::size_t i = 0; i < lost; ++i) {
      EXPECT_TRUE(
          lines[2 * i].starts_with(c.table_away ? "Error 1146 (42S02): " : "Error 1406 (22001): "))
          << lines[2 * i];
      EXPECT_EQ(lines[2 * i + 1], "日志插入失败");
    }
    ExpectRows(Stored(prefix), kept, "10.1.1.26", "Add");
    // Read through the pool after the transaction object is gone, so it counts what was really
    // committed.
    auto write = pool_->QueryRow("select count(*) from user where account_id=?", prefix + "write");
    ASSERT_TRUE(write && write->At(0));
    EXPECT_EQ(*write->At(0), "1") << "the write commits whatever its audit rows";
  }
  ASSERT_TRUE(pool_->Exec("delete from user where account_id=?", prefix + "write"));
}

// A transaction the server ended (its connection killed) keeps neither its
// write nor its audit rows, prints nothing, and says so.
TEST_F(AuditTest, CommitWithAuditOfAnEndedTransactionStoresNothing) {
  const std::string prefix = "zt-gone-";
  Forget(prefix);
  auto tx = Run([] { return store::Begin(); });
  ASSERT_TRUE(tx) << tx.Err().Text();
  ASSERT_TRUE(Run([&]() -> Task<mysql::Result<std::uint64_t>> {
    co_return co_await tx->Exec("insert into user(account_id)values(?)", prefix + "write");
  }));
  // Sent through the pool, while tx still holds its uncommitted insert. The server rolls that
  // insert back when it ends the connection.
  ASSERT_TRUE(pool_->Exec("kill " + std::to_string(tx->ThreadId())));
  mysql::Result<void> committed;
  const std::vector<std::string> subjects = Subjects(prefix, 3);
  // The lines for a lost row must not appear here: the failure belongs to the whole transaction
  // and is reported through the returned result instead.
  EXPECT_EQ(Printed([&] {
              committed = Run([&]() -> Task<mysql::Result<void>> {
                co_return co_await CommitWithAudit(*tx, subjects, "10.1.1.27", "Update");
              });
            }),
            "");
  EXPECT_FALSE(committed);
  EXPECT_TRUE(Stored(prefix).empty());
  auto write = pool_->QueryRow("select count(*) from user where account_id=?", prefix + "write");
  ASSERT_TRUE(write && write->At(0));
  EXPECT_EQ(*write->At(0), "0");
}

// Log calls of concurrent requests on one io_context: the same rows as one
// insert each, in fewer statements; a row the server refuses costs only
// itself, with its two lines; and each call returns only once its own row is
// stored (looked up as soon as the call returns).
TEST_F(AuditTest, ConcurrentLogsShareTheirInserts) {
  struct Case {
    std::string name;
    std::size_t count;
    std::vector<std::size_t> bad;  // subjects too long for SubUser
  };
  // With kAuditBatchRows + 1 or more calls waiting behind the first, one insert cannot hold them
  // all; the third case leaves 2 * kAuditBatchRows + 2 waiting and so needs three more. The last
  // case puts a refused row first, where it travels alone, and another at the end of the group.
  const std::vector<Case> cases = {
      {"two calls", 2, {}},
      {"a crowd", 60, {}},
      {"more than a full insert waits", 2 * kAuditBatchRows + 3, {}},
      {"a refused row among good ones", 60, {17}},
      {"refused rows first and last", 60, {0, 59}},
  };
  const std::string prefix = "zt-group-";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget(prefix);
    std::vector<std::string> subjects = Subjects(prefix, c.count);
    std::vector<bool> good(c.count, true);
    for (std::size_t i : c.bad) {
      subjects[i] += std::string(129, 'x');
      good[i] = false;
    }
    std::vector<int> found(c.count, -1);  // the rows of a subject when its call returned
    const long long before = Inserts();
    const std::string printed = Printed([&] {
      Run([&]() -> Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        // Serves as an event: it does not expire by itself, and the last call to return cancels
        // it. Cancelling wakes only a wait that is already pending, so no co_await may be put
        // between the spawning loop and the wait.
        boost::asio::steady_timer all_returned(executor,
                                               boost::asio::steady_timer::time_point::max());
        std::size_t running = c.count;
        for (std::size_t i = 0; i < c.count; ++i) {
          // The index is captured by value because the loop changes it; the rest is captured by
          // reference and stays alive because the outer coroutine waits for every call. The plain
          // counter `running` needs these coroutines to run one at a time.
          boost::asio::co_spawn(
              executor,
              [&, i]() -> Task<void> {
                co_await Log(subjects[i], "10.1.1.26", "View", "");
                // A plain call, not awaited, so no other coroutine on this thread runs between the
                // return of Log and the lookup. Cutting the subject to 128 characters would also
                // find a refused value that had been stored shortened.
                auto n = pool_->QueryRow("select count(*) from 4a_log where SubUser=?",
                                         subjects[i].substr(0, 128));
                // Keeps failures apart: -2 means the lookup failed, while -1 from the initial fill
                // means the call did not get this far.
                found[i] = n && n->At(0) ? std::stoi(*n->At(0)) : -2;
                if (--running == 0) all_returned.cancel();
              },
              boost::asio::detached);
        }
        boost::system::error_code ignored;
        // The cancelled wait ends with an error, which use_awaitable alone would throw as an
        // exception; redirect_error puts it into `ignored`.
        co_await all_returned.async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      });
    });
    const long long inserts = Inserts() - before;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < c.count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(found[i], good[i] ? 1 : 0);
      if (good[i]) kept.push_back(subjects[i]);
    }
    const std::vector<std::string> lines = Lines(printed);
    ASSERT_EQ(lines.size(), 2 * c.bad.size()) << printed;
    for (std::size_t i = 0; i < c.bad.size(); ++i) {
      EXPECT_TRUE(lines[2 * i].starts_with("Error 1406 (22001): ")) << lines[2 * i];
      EXPECT_EQ(lines[2 * i + 1], "日志插入失败");
    }
    // The rows one call each would have stored (concurrent calls promise no
    // order among themselves).
    std::vector<AuditRow> stored = Stored(prefix);
    // kept is in index order, and the zero-padded numbers make sorting by SubUser give that same
    // order.
    std::sort(stored.begin(), stored.end(),
              [](const AuditRow& a, const AuditRow& b) { return a.SubUser < b.SubUser; });
    ASSERT_EQ(stored.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(stored[i].SubUser, kept[i]);
      EXPECT_EQ(stored[i].App, "zandrel");
      EXPECT_EQ(stored[i].Sip, "10.1.1.26");
      EXPECT_EQ(stored[i].AppModule, "账户管理");
      EXPECT_EQ(stored[i].OpType, "View");
      EXPECT_EQ(stored[i].OpText, kept[i] + "at" + stored[i].LogTime + "View");
    }
    // The first row goes alone at once; the others arrive while it is in
    // flight and follow in inserts of at most kAuditBatchRows rows. A refused
    // insert is followed by one insert per row of it.
    const long long groups =
        1 + static_cast<long long>((c.count - 1 + kAuditBatchRows - 1) / kAuditBatchRows);
    // The division rounds up. Two calls give 1 + 1 = 2 inserts, and 2 * kAuditBatchRows + 3 calls
    // give 1 + 3 = 4. For 60 calls with row 17 refused, and kAuditBatchRows at least 59, the
    // groups are 2 and the 59 rows of the second are sent again singly: 61, within the limit of
    // 62.
    if (c.bad.empty()) {
      EXPECT_EQ(inserts, groups);
    } else {
      EXPECT_GT(inserts, groups);
      EXPECT_LE(inserts, groups + static_cast<long long>(c.count));
    }
  }
}

TEST_F(AuditTest, WithoutAPoolEveryRowFails) {
  store::ResetDbForTest();  // as before the first InitDB: no attempt is made
  const std::vector<std::string> lines = Lines(Printed([&] {
    WriteAll({"zt-nopool-a", "zt-nopool-b", "zt-nopool-c"}, "10.1.1.25", "Add");
  }));
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    // The whole line is compared, with no "Error" number in front, since no server was asked.
    EXPECT_EQ(lines[2 * row], "database not connected");
    EXPECT_EQ(lines[2 * row + 1], "日志插入失败");
  }
  // Stored uses the fixture's own pool_, which still works after the module's pool has been reset.
  EXPECT_TRUE(Stored("zt-nopool-").empty());
}

}  // namespace
}  // namespace zandrel::store::audit
