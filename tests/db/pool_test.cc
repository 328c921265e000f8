// The blocking pool (tests/support/mysql) against the real server of this
// program (shared_db.cc): the other tests set up and read the database with
// it, and it runs through the pieces the agent's pool shares (parameter
// binding, values as text, the row mapper).
//
// One file past the usual size: the pool's cases share this program's server
// and the fixture below.
#include "support/mysql/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "pool_helpers.h"

namespace zandrel::mysql {
namespace {

using pool_testing::CountOf;
using pool_testing::OpenPool;
using test::SharedDb;
using OptText = std::optional<std::string>;

// Every column of `user`, in table order.
struct FullUser {
  // Not optional like the others: the server assigns it, so the round trip leaves it out of the
  // insert and copies it from the row read back before comparing.
  std::int64_t Id = 0;
  // Optional text keeps NULL (nullopt) apart from an empty string. Dates and times are held as
  // text too, so they compare exactly as the pool delivers them.
  OptText Account_id, Name, Real_name, Sn, Gender, Email, Id_card_number, Description,
      Telephone_number, Phone, Mobile, Employee_number, Employee_type, Organize,
      Supporter_corp_name, Start_time, End_time, Password, Password_sha512;
  // NULL stays distinct from 0, which a plain integer could not show.
  std::optional<std::int64_t> Change_password_flag;
  OptText Password_expiration, Status, User_expiration, Group_name, Profile, Create_time,
      Update_time;

  // The order matters as well as the names: the insert binds its values by position, so after Id
  // these entries must follow the column list of kInsertFullUser. Id has to stay first, because
  // the test drops the first parameter as the id.
  static constexpr auto Fields() {
    return std::tuple{
        record::F("Id", "", "id", &FullUser::Id),
        record::F("Account_id", "", "account_id", &FullUser::Account_id),
        record::F("Name", "", "name", &FullUser::Name),
        record::F("Real_name", "", "real_name", &FullUser::Real_name),
        record::F("Sn", "", "sn", &FullUser::Sn),
        record::F("Gender", "", "gender", &FullUser::Gender),
        record::F("Email", "", "email", &FullUser::Email),
        record::F("Id_card_number", "", "id_card_number", &FullUser::Id_card_number),
        record::F("Description", "", "description", &FullUser::Description),
        record::F("Telephone_number", "", "telephone_number", &FullUser::Telephone_number),
        record::F("Phone", "", "phone", &FullUser::Phone),
        record::F("Mobile", "", "mobile", &FullUser::Mobile),
        record::F("Employee_number", "", "employee_number", &FullUser::Employee_number),
        record::F("Employee_type", "", "employee_type", &FullUser::Employee_type),
        record::F("Organize", "", "organize", &FullUser::Organize),
        record::F("Supporter_corp_name", "", "supporter_corp_name", &FullUser::Supporter_corp_name),
        record::F("Start_time", "", "start_time", &FullUser::Start_time),
        record::F("End_time", "", "end_time", &FullUser::End_time),
        record::F("Password", "", "password", &FullUser::Password),
        record::F("Password_sha512", "", "password_sha512", &FullUser::Password_sha512),
        record::F("Change_password_flag", "", "change_password_flag",
                  &FullUser::Change_password_flag),
        record::F("Password_expiration", "", "password_expiration", &FullUser::Password_expiration),
        record::F("Status", "", "status", &FullUser::Status),
        record::F("User_expiration", "", "user_expiration", &FullUser::User_expiration),
        record::F("Group_name", "", "group_name", &FullUser::Group_name),
        record::F("Profile", "", "profile", &FullUser::Profile),
        record::F("Create_time", "", "create_time", &FullUser::Create_time),
        record::F("Update_time", "", "update_time", &FullUser::Update_time),
    };
  }
  // Compares member by member, so one check covers the whole row, and a column added to the struct
  // is compared without further work.
  bool operator==(const FullUser&) const = default;
};

// Names 27 columns, all of the struct's but id. A new column needs a name here, a placeholder, a
// member and an entry in Fields(), at matching positions.
constexpr const char* kInsertFullUser =
    "insert into `user`(account_id,name,real_name,sn,gender,email,id_card_number,description,"
    "telephone_number,phone,mobile,employee_number,employee_type,organize,supporter_corp_name,"
    "start_time,end_time,password,password_sha512,change_password_flag,password_expiration,"
    "status,user_expiration,group_name,profile,create_time,update_time)"
    " values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Shares one pool with default limits among its tests. A test that counts connections or prepares
// opens a pool of its own, so the shared one does not blur the figures. Rows stay in the database
// after a test, so each test uses `zt-` names that no other one inserts; a second use of a `group`
// name would fail on its unique key.
class PoolTest : public ::testing::Test {
 protected:
  // Runs once per suite. StaleConnectionTest inherits it together with the same static pointer, so
  // the pool is opened afresh for that suite after this one has dropped it.
  static void SetUpTestSuite() { pool_ = OpenPool(); }
  // Gives up the fixture's reference here instead of leaving it to the destruction of statics at
  // program exit.
  static void TearDownTestSuite() { pool_.reset(); }
  // OpenPool returns nullptr on failure. A fatal failure in SetUp keeps the test body from
  // running, so the bodies may dereference pool_ unchecked.
  void SetUp() override { ASSERT_NE(pool_, nullptr); }

  static std::shared_ptr<Pool> pool_;
};
std::shared_ptr<Pool> PoolTest::pool_;

// Each case copies the working settings and spoils one field, so the error can only come from that
// field.
TEST_F(PoolTest, OpenReportsUnreachableServerAndRefusedLogin) {
  Settings good = SharedDb().Settings();
  struct Case {
    const char* name;
    Settings settings;
    unsigned number;  // 0: this layer's own error
    std::string text_start;
  };
  Settings wrong_password = good;
  // Contains the real password, so the search at the end of the loop also catches an error text
  // that echoes the password it was given.
  wrong_password.password = "not-the-password-" + good.password;
  Settings closed_port = good;
  // The expected 2002 depends on no process taking this port before Open tries it.
  closed_port.port = std::to_string(test::FreeLoopbackPort());
  Settings bad_port = good;
  // The third character is a letter o. The text is rejected by the pool's own layer, hence error
  // number 0 and not a server or client code.
  bad_port.port = "33o6";
  Settings other_database = good;
  other_database.database = "mysql";
  const Case cases[] = {
      {"wrong password", wrong_password, 1045,
       "Error 1045 (28000): Access denied for user 'zandrel'@"},
      {"nothing listens", closed_port, 2002, "Error 2002 (HY000): "},
      {"port is not a number", bad_port, 0, "invalid database port \"33o6\""},
      {"database without grant", other_database, 1044, "Error 1044 (42000): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::Open(c.settings);
    ASSERT_FALSE(pool.Ok());
    EXPECT_EQ(pool.Err().number, c.number);
    // Only the start is compared: the access-denied text goes on with the client's host after the
    // `@`, which depends on where the test runs.
    EXPECT_TRUE(pool.Err().Text().starts_with(c.text_start)) << pool.Err().Text();
    EXPECT_EQ(pool.Err().Text().find(good.password), std::string::npos) << "password in error";
  }
}

// Writes one row with a value or NULL in each column, reads it back by name and compares the whole
// struct. The values are picked to differ where a faulty layer would merge or damage them.
TEST_F(PoolTest, EveryColumnOfUserMapsIntoTheFullRow) {
  FullUser in;
  in.Account_id = "zt-full";
  in.Name = "Zoë 测试 😀";  // four-byte UTF-8 needs utf8mb4 end to end
  // Empty text here and NULL in Sn just below: if the two were merged on the way in or out, the
  // final comparison would fail.
  in.Real_name = "";
  in.Sn = std::nullopt;
  in.Gender = "F";
  in.Email = "zt@example.com";
  in.Id_card_number = "ID-9";
  in.Description = std::string(1000, 'd');  // longer than a first fetch buffer
  in.Telephone_number = "t";
  in.Phone = "";
  in.Mobile = "138";
  in.Employee_number = "E9";
  in.Employee_type = "staff";
  // Holds both kinds of quote and a backslash, which would end or alter a string literal if the
  // value were pasted into the SQL text.
  in.Organize = "o'rg \\ \"q\"";
  in.Supporter_corp_name = "corp";
  in.Start_time = "2024-01-01";
  in.End_time = "";
  in.Password = std::nullopt;
  in.Password_sha512 = "ab12";
  // Negative, so that a lost sign or an unsigned conversion shows.
  in.Change_password_flag = -3;
  in.Password_expiration = "2030-12-31 23:59:58";
  in.Status = "active";
  in.User_expiration = std::nullopt;
  in.Group_name = "zt-role";
  in.Profile = "p";
  in.Create_time = "2024-02-01 12:00:00";
  in.Update_time = "2024-02-02 13:14:15";

  auto params = ColumnParams(in);
  ASSERT_TRUE(params.Ok());
  // Leaves 27 parameters for 27 placeholders. With the id still in front, each value would be one
  // column off and the count would not match.
  params->erase(params->begin());  // id is the server's
  auto inserted = pool_->Exec(kInsertFullUser, ParamList(*params));
  ASSERT_TRUE(inserted.Ok()) << inserted.Err().Text();
  EXPECT_EQ(*inserted, 1u);

  auto row = pool_->QueryRow("select * from `user` where account_id=?", "zt-full");
  ASSERT_TRUE(row.Ok()) << row.Err().Text();
  ASSERT_EQ(row->Size(), 28u) << "the table has exactly the 28 columns of the full row";
  auto out = MapRow<FullUser>(*row);
  ASSERT_TRUE(out.Ok()) << out.Err().Text();
  EXPECT_GT(out->Id, 0);
  // The id is not known before the insert; taking it over lets the comparison below judge the
  // other 27 members.
  in.Id = out->Id;
  EXPECT_EQ(*out, in);

  // The sample account with NULL and empty columns keeps them apart.
  auto sample = pool_->QueryRow("select * from `user` where account_id=?", "u1003");
  ASSERT_TRUE(sample.Ok()) << sample.Err().Text();
  auto u1003 = MapRow<FullUser>(*sample);
  ASSERT_TRUE(u1003.Ok()) << u1003.Err().Text();
  // OptText("") is a present but empty value. Real_name on the next line expects nullopt, so the
  // two checks together prove the difference.
  EXPECT_EQ(u1003->Name, OptText(""));
  EXPECT_EQ(u1003->Real_name, std::nullopt);
  EXPECT_EQ(u1003->Group_name, OptText(""));
  EXPECT_EQ(u1003->Change_password_flag, std::nullopt);
  EXPECT_EQ(u1003->Create_time, std::nullopt);
}

TEST_F(PoolTest, ValuesComeBackAsText) {
  // Clears a table left by an earlier run that stopped at a failed assertion before the drop at
  // the end.
  ASSERT_TRUE(pool_->Exec("drop table if exists zt_values").Ok());
  auto created = pool_->Exec(
      "create table zt_values (d DATETIME, d3 DATETIME(3), ts TIMESTAMP NULL, ts6 TIMESTAMP(6) "
      "NULL, day DATE, big BIGINT, ubig BIGINT UNSIGNED, dec_col DECIMAL(8,2), long_text "
      "MEDIUMTEXT)");
  ASSERT_TRUE(created.Ok()) << created.Err().Text();
  // Longer than the 65,535 bytes a TEXT column can hold, hence MEDIUMTEXT in the table.
  const std::string long_text(100000, 'x');
  // The lowest BIGINT is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal. The highest unsigned value is bound as text, since std::int64_t cannot
  // hold it.
  auto inserted = pool_->Exec(
      "insert into zt_values values (?,?,?,?,?,?,?,?,?)", "2024-05-06 13:14:15",
      "2024-05-06 13:14:15.12", "2024-05-06 01:02:03", "2024-05-06 01:02:03.000456", "2024-05-06",
      std::int64_t{-9223372036854775807LL - 1}, "18446744073709551615", "-12.5", long_text);
  ASSERT_TRUE(inserted.Ok()) << inserted.Err().Text();

  auto row = pool_->QueryRow("select * from zt_values");
  ASSERT_TRUE(row.Ok()) << row.Err().Text();
  struct Case {
    const char* column;
    std::string text;
  };
  // The expected text follows the column's type, not the text that was sent: .12 comes back as
  // .120 from DATETIME(3), and -12.5 as -12.50 from DECIMAL(8,2).
  const Case cases[] = {
      {"d", "2024-05-06 13:14:15"},
      {"d3", "2024-05-06 13:14:15.120"},
      {"ts", "2024-05-06 01:02:03"},
      {"ts6", "2024-05-06 01:02:03.000456"},
      {"day", "2024-05-06"},
      {"big", "-9223372036854775808"},
      {"ubig", "18446744073709551615"},
      {"dec_col", "-12.50"},
      {"long_text", long_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // Two levels of absence: a null pointer means the row has no such column, an empty Value means
    // the column is NULL.
    const Value* v = row->Find(c.column);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->has_value());
    EXPECT_EQ(v->value(), c.text);
  }
  // Several long rows: the grown buffers serve the rows after the first.
  auto rows = pool_->Query(
      "select long_text, concat(long_text,'y') from zt_values, "
      "(select 1 union select 2) two");
  ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
  // The single stored row joined with the two-row table `two` gives two rows, each with texts of
  // 100,000 and 100,001 characters.
  ASSERT_EQ(rows->rows.size(), 2u);
  for (const Row& r : rows->rows) {
    EXPECT_EQ(r.At(0), Value(long_text));
    EXPECT_EQ(r.At(1), Value(long_text + "y"));
  }
  EXPECT_TRUE(pool_->Exec("drop table zt_values").Ok());
}

TEST_F(PoolTest, ParametersAreBoundNeverSpliced) {
  struct Case {
    const char* name;
    Param account;
  };
  const Case cases[] = {
      {"NULL", std::monostate{}},
      {"empty", std::string()},
      {"quotes and backslash", std::string("a'b\"c\\d")},
      {"injection attempt", std::string("x' or '1'='1")},
      {"four-byte UTF-8", std::string("暂时未定😀")},
      {"integer", std::int64_t{1234567890123}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own token to find its row by. Searching by account_id would not work for
    // the NULL case, as `= NULL` matches no row.
    const std::string token = "zt-param-" + std::to_string(n++);
    std::vector<Param> params{c.account, Param(token)};
    auto inserted = pool_->Exec("insert into `session`(account_id,access_token) values (?,?)",
                                ParamList(params));
    ASSERT_TRUE(inserted.Ok()) << inserted.Err().Text();
    auto row = pool_->QueryRow("select account_id from `session` where access_token=?", token);
    ASSERT_TRUE(row.Ok()) << row.Err().Text();
    // Starts out as NULL. The monostate case passes both conditions below and keeps it; an integer
    // is expected as its decimal digits, because results arrive as text.
    Value expected;
    if (auto* s = std::get_if<std::string>(&c.account)) expected = *s;
    if (auto* i = std::get_if<std::int64_t>(&c.account)) expected = std::to_string(*i);
    EXPECT_EQ(row->At(0), expected);
  }
  // Rows exist from the cases above, so if this text were spliced between quotes, its `or '1'='1'`
  // would return them all. Bound as a value, it equals no token.
  auto matched =
      pool_->Query("select account_id from `session` where access_token=?", "x' or '1'='1");
  ASSERT_TRUE(matched.Ok());
  EXPECT_TRUE(matched->rows.empty());

  // Two placeholders and one argument: the mismatch comes back as an error naming both counts.
  auto wrong_count = pool_->Query("select ?, ?", 1);
  ASSERT_FALSE(wrong_count.Ok());
  EXPECT_EQ(wrong_count.Err().Text(), "statement takes 2 parameters, 1 given");
}

TEST_F(PoolTest, NoRowAndServerErrorsHaveTheirTexts) {
  auto none = pool_->QueryRow("select name from `group` where name=?", "zt-no-such-role");
  ASSERT_FALSE(none.Ok());
  // A missing row is an error for QueryRow, whereas Query succeeds with an empty list of rows.
  EXPECT_TRUE(none.Err().IsNoRows());
  EXPECT_EQ(none.Err().Text(), "sql: no rows in result set");

  ASSERT_TRUE(pool_->Exec("insert into `group`(name) values (?)", "zt-dup").Ok());
  auto dup = pool_->Exec("insert into `group`(name) values (?)", "zt-dup");
  ASSERT_FALSE(dup.Ok());
  EXPECT_EQ(dup.Err().number, 1062u);
  EXPECT_TRUE(dup.Err().FromServer());
  EXPECT_EQ(dup.Err().Text(), "Error 1062 (23000): Duplicate entry 'zt-dup' for key 'name'");
  // The refused insert must not have added anything: only the first row is there.
  EXPECT_EQ(CountOf(*pool_, "select count(*) from `group` where name=?", "zt-dup"), 1);

  auto syntax = pool_->Query("select from where");
  ASSERT_FALSE(syntax.Ok());
  EXPECT_EQ(syntax.Err().number, 1064u);
  // A failed statement leaves its connection usable.
  EXPECT_TRUE(pool_->Query("select 1").Ok());
}

TEST_F(PoolTest, AffectedRowsCountChangedRows) {
  ASSERT_TRUE(
      pool_->Exec("insert into `group`(name,description) values (?,?)", "zt-aff", "a").Ok());
  struct Case {
    const char* name;
    const char* description;
    const char* role;
    std::uint64_t affected;
  };
  // The order matters, as each case starts from what the one before left: a to a changes nothing,
  // a to b changes one row, b to b again nothing. A count of matched rows would give 1 in all
  // three.
  const Case cases[] = {
      {"same value", "a", "zt-aff", 0},
      {"new value", "b", "zt-aff", 1},
      {"same again", "b", "zt-aff", 0},
      {"no such row", "c", "zt-none", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = pool_->Exec("update `group` set description=? where name=?", c.description, c.role);
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    EXPECT_EQ(*n, c.affected);
  }
}

TEST_F(PoolTest, TransactionsCommitOrRollBack) {
  const char* insert = "insert into `group`(name) values (?)";
  const char* count = "select count(*) from `group` where name=?";
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.Ok()) << tx.Err().Text();
    ASSERT_TRUE(tx->Exec(insert, "zt-tx-dropped").Ok());
    auto inside = tx->Query(count, "zt-tx-dropped");
    ASSERT_TRUE(inside.Ok());
    EXPECT_EQ(*MapInt(*inside), 1) << "the transaction sees its own write";
    // The pool serves this read on another connection, since the transaction still holds its own.
    EXPECT_EQ(CountOf(*pool_, count, "zt-tx-dropped"), 0) << "others do not see it yet";
  }  // destroyed without Commit
  EXPECT_EQ(CountOf(*pool_, count, "zt-tx-dropped"), 0);

  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.Ok());
    ASSERT_TRUE(tx->Exec(insert, "zt-tx-rolled").Ok());
    EXPECT_TRUE(tx->Rollback().Ok());
    // If this ran on a connection outside any transaction, the row would be stored at once; the
    // count after the block would then be 1.
    auto after = tx->Exec(insert, "zt-tx-rolled");
    ASSERT_FALSE(after.Ok()) << "a statement after the end runs nowhere";
  }
  EXPECT_EQ(CountOf(*pool_, count, "zt-tx-rolled"), 0);

  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.Ok());
    ASSERT_TRUE(tx->Exec(insert, "zt-tx-kept").Ok());
    EXPECT_TRUE(tx->Commit().Ok());
    // The transaction has already ended, so a second Commit reports an error; the row from the
    // first one stays.
    EXPECT_FALSE(tx->Commit().Ok());
  }
  EXPECT_EQ(CountOf(*pool_, count, "zt-tx-kept"), 1);
}

TEST_F(PoolTest, StatementsArePreparedOncePerConnection) {
  // One connection only, so every statement below runs on the same one.
  auto pool = OpenPool(Limits{1, 1, kAcquireTimeout});
  ASSERT_NE(pool, nullptr);
  // The counter covers the whole server, so the difference is exact only while no other connection
  // prepares anything between the two readings.
  auto prepares = [&]() -> std::int64_t {
    auto rows = pool->Query(
        "select variable_value from information_schema.global_status "
        "where variable_name='COM_STMT_PREPARE'");
    EXPECT_TRUE(rows.Ok()) << rows.Err().Text();
    return rows ? *MapInt(*rows) : -1;
  };
  const std::int64_t before = prepares();  // the status query itself is prepared here
  for (int i = 0; i < 5; ++i) {
    auto r = pool->QueryRow("select name from `group` where name=?", "admins");
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
  }
  {
    // The prepared statement keeps the pool's only connection while it lives. It must be gone
    // before prepares() runs again, which would otherwise wait for that connection.
    auto statement = pool->Prepare("select name from `group` where name=?");
    ASSERT_TRUE(statement.Ok());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(statement->QueryRow("operators").Ok());
  }  // the statement gives its connection back
  const std::int64_t after = prepares();
  EXPECT_EQ(after - before, 1) << "one prepare for five plus three runs of one SQL text";
}

TEST_F(PoolTest, TwentyFiveConcurrentStatementsShareTwentyConnections) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  // A server-side lock holds every statement until all 25 have started.
  auto gate = pool_->Acquire();
  ASSERT_TRUE(gate.Ok());
  // The lock belongs to this connection, so `gate` has to be kept and the release further down
  // must go through it.
  auto locked = gate->QueryRow("select get_lock('zt_gate', 60)");
  ASSERT_TRUE(locked.Ok());
  ASSERT_EQ(locked->At(0), Value("1"));

  constexpr int kThreads = 25;
  // Sized before the threads start, so each writes only its own element and needs no mutex. The
  // initial error makes a slot that was not written count as a failure.
  std::vector<Result<Row>> results(kThreads, Error::Local("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each statement takes the lock and frees it again, so the blocked ones pass one after
      // another. The echoed `i` shows that a result reached the thread that asked for it.
      results[i] = pool->QueryRow("select get_lock('zt_gate', 60), release_lock('zt_gate'), ?", i);
    });
  }
  Stats seen;
  for (int i = 0; i < 6000; ++i) {  // up to a minute for all threads to reach the pool
    seen = pool->CurrentStats();
    if (seen.open == 20 && seen.waiting == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not fatal, so that a miss still goes on to release the lock and join the threads.
  EXPECT_EQ(seen.open, 20u);
  EXPECT_EQ(seen.waiting, 5u);
  ASSERT_TRUE(gate->Query("select release_lock('zt_gate')").Ok());
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].Ok()) << results[i].Err().Text();
    EXPECT_EQ(results[i]->At(0), Value("1"));
    EXPECT_EQ(results[i]->At(2), Value(std::to_string(i)));
  }
  Stats end = pool->CurrentStats();
  EXPECT_EQ(end.open, 10u) << "connections beyond the ten idle ones are closed";
  EXPECT_EQ(end.idle, 10u);
  EXPECT_EQ(end.waiting, 0u);
}

TEST_F(PoolTest, WaitingForAConnectionIsBounded) {
  auto pool = OpenPool(Limits{1, 1, std::chrono::milliseconds(200)});
  ASSERT_NE(pool, nullptr);
  {
    auto held = pool->Acquire();
    ASSERT_TRUE(held.Ok());
    // The only connection is held by this same thread, so without the time limit this call would
    // not return.
    auto starved = pool->Query("select 1");
    ASSERT_FALSE(starved.Ok());
    EXPECT_EQ(starved.Err().Text(),
              "no free database connection within 200ms: all 1 connections are in use");
    auto tx = pool->Begin();
    EXPECT_FALSE(tx.Ok());
  }
  EXPECT_TRUE(pool->Query("select 1").Ok()) << "the connection came back";
}

TEST_F(PoolTest, AConnectionGivenBackWhileAThreadWaitsGoesToThatThread) {
  // No idle connection is kept, so only a hand-over can reuse one: a
  // connection closed and opened anew would show another server id.
  auto pool = OpenPool(Limits{1, 0});
  ASSERT_NE(pool, nullptr);
  // Stays empty until the thread has stored its result, so an unfinished wait can be told from a
  // failed query.
  std::optional<Result<Row>> waited;
  std::uint64_t held_id = 0;
  // Declared outside the block because the join must come after `held` is destroyed: joined
  // inside, the thread would be waiting for the very connection the block still holds.
  std::thread waiter;
  {
    auto held = pool->Acquire();
    ASSERT_TRUE(held.Ok());
    held_id = held->ThreadId();
    waiter = std::thread([&] { waited = pool->QueryRow("select connection_id()"); });
    // Waits up to 30 seconds for the thread to queue. Given back before that, the connection would
    // be closed, and the query would run on a new one with another id.
    for (int i = 0; i < 3000 && pool->CurrentStats().waiting == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(pool->CurrentStats().waiting, 1u);
  }
  waiter.join();
  ASSERT_TRUE(waited && waited->Ok());
  EXPECT_EQ((*waited)->At(0), Value(std::to_string(held_id)));
  EXPECT_EQ(pool->CurrentStats().open, 0u) << "with nobody waiting it is closed";
}

// Kills through the shared pool, while the victims come from a pool each test opens itself, so a
// KILL does not hit the connection that sends it.
class StaleConnectionTest : public PoolTest {
 protected:
  // Kills the server side of a connection from another one.
  static void Kill(std::uint64_t thread_id) { pool_testing::Kill(*pool_, thread_id); }
};

// The limits leave room for a second connection, so a retry would be possible and would succeed;
// the error shows that none is made.
TEST_F(StaleConnectionTest, NoRetryOnceTheConnectionWasUsed) {
  auto pool = OpenPool(Limits{2, 2, kAcquireTimeout});
  ASSERT_NE(pool, nullptr);
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease.Ok());
    ASSERT_TRUE(lease->Query("select 1").Ok());
    Kill(lease->ThreadId());
    auto lost = lease->Query("select 2");
    ASSERT_FALSE(lost.Ok());
    EXPECT_TRUE(lost.Err().IsConnectionLevel()) << lost.Err().Text();
  }
  // Up to two idle connections may be kept, so zero open ones means the lost one was discarded and
  // not put back.
  EXPECT_EQ(pool->CurrentStats().open, 0u) << "a lost connection is never given back";
}

TEST_F(StaleConnectionTest, TransactionStatementsAreNeverRetried) {
  auto pool = OpenPool(Limits{2, 2, kAcquireTimeout});
  ASSERT_NE(pool, nullptr);
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx.Ok());
    // Begin has already used this connection. Resent on a new one, the insert would run outside
    // the transaction and be stored at once, which the final count of 0 rules out.
    Kill(tx->ThreadId());
    auto lost = tx->Exec("insert into `group`(name) values (?)", "zt-tx-killed");
    ASSERT_FALSE(lost.Ok());
    EXPECT_TRUE(lost.Err().IsConnectionLevel()) << lost.Err().Text();
  }
  EXPECT_EQ(pool->CurrentStats().open, 0u);
  EXPECT_EQ(CountOf(*pool_, "select count(*) from `group` where name=?", "zt-tx-killed"), 0);
}

}  // namespace
}  // namespace zandrel::mysql
