// The agent's database module: start with the database down, reconnect later,
// and the thin calls that handlers make. Runs on a server of its own, which it
// stops and starts.
#include "store/db.h"

#include <gtest/gtest.h>

#include "platform/run_task.h"
#include "support/mariadb.h"

namespace zandrel::store {
namespace {

struct Role {
  std::optional<std::string> Role_id;
  std::optional<std::string> Role_desc;
  std::optional<std::string> Create_date;
  static constexpr auto Fields() {
    return std::tuple{
        record::F("Role_id", "role_id", "g_n", &Role::Role_id),
        record::F("Role_desc", "role_desc", "g_d", &Role::Role_desc),
        record::F("Create_date", "create_date", "g_ct", &Role::Create_date),
    };
  }
};

constexpr auto kLongAgo = std::chrono::hours(1);
constexpr auto kAtOnce = std::chrono::milliseconds(0);

class DbModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = test::MariaDb::Start(test::MariaDbOptions{.sample = false}, error);
    ASSERT_NE(server_, nullptr) << error;
    mysql::Settings s = server_->Settings();
    password_ = s.password;
    ResetDbForTest();
    SetDbSettings(s);
  }
  void TearDown() override {
    ResetDbForTest();
    SetDbRetryInterval(kDbRetryInterval);
  }

  // The Task made by `make()`, to its end, on this test's io_context (whose
  // share of the pool stays there between calls).
  template <class Make>
  auto Run(Make make) {
    return RunTask(io_, std::move(make));
  }

  // Runs `fn` and returns what it printed on standard output.
  template <class Fn>
  std::string Printed(Fn&& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(password_), std::string::npos) << "the password was printed";
    return out;
  }

  boost::asio::io_context io_{1};
  std::unique_ptr<test::MariaDb> server_;
  std::string password_;
};

TEST_F(DbModuleTest, DatabaseDownAtStartConnectsOnceItIsUp) {
  ASSERT_TRUE(server_->Stop());
  SetDbRetryInterval(kLongAgo);

  std::string error;
  std::string out = Printed([&] {
    auto started = InitDB();
    error = started ? "" : started.Err().Text();
  });
  ASSERT_FALSE(error.empty());
  EXPECT_TRUE(error.starts_with("Error 2002 (HY000): ")) << error;
  EXPECT_EQ(out, "connect DB failed, err:" + error + "\n");

  struct Step {
    const char* name;
    bool server_up;
    std::chrono::milliseconds interval;
    bool connects;
    std::string printed;  // before the first statement of the step
  };
  const std::string failed_line = "connect DB failed, err:" + error + "\n";
  const Step steps[] = {
      {"within the interval: no new attempt", false, kLongAgo, false, ""},
      {"attempt due, server still down", false, kAtOnce, false, failed_line},
      {"server up, but the interval holds", true, kLongAgo, false, ""},
      {"attempt due, server up", true, kAtOnce, true, "连接数据库成功\n"},
      {"connected: no more attempts", true, kAtOnce, true, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.server_up) {
      ASSERT_TRUE(server_->Restart());
    }
    SetDbRetryInterval(s.interval);
    mysql::Result<std::vector<std::string>> names = mysql::Error::Local("not run");
    out = Printed([&] { names = Run([] { return QueryStrings("select name from `group`"); }); });
    EXPECT_EQ(out, s.printed);
    if (s.connects) {
      EXPECT_TRUE(names.Ok()) << names.Err().Text();
    } else {
      ASSERT_FALSE(names.Ok());
      EXPECT_EQ(names.Err().Text(), "database not connected");
      // Every kind of call takes the same failure path.
      SetDbRetryInterval(kLongAgo);
      EXPECT_EQ(Run([] { return Exec("delete from `group`"); }).Err().Text(),
                "database not connected");
      EXPECT_EQ(Run([] { return Begin(); }).Err().Text(), "database not connected");
    }
  }
  EXPECT_EQ(Printed([] { EXPECT_TRUE(InitDB().Ok()); }), "") << "a ready pool is kept";
}

TEST_F(DbModuleTest, HandlersReadAndWriteThroughThinCalls) {
  ASSERT_EQ(Printed([] { EXPECT_TRUE(InitDB().Ok()); }), "连接数据库成功\n");

  // Literal arguments live as long as the program, so a Task may keep them.
  EXPECT_EQ(*Run([] {
    return Exec("insert into `group`(name,description) values (?,?)", "r1", "first");
  }),
            1u);
  EXPECT_EQ(*Run([] { return Exec("insert into `group`(name) values (?)", "r2"); }), 1u);
  EXPECT_EQ(Run([] { return Exec("insert into `group`(name) values (?)", "r1"); }).Err().number,
            1062u);

  static constexpr const char* read_one =
      "select name g_n,description g_d,create_time g_ct from `group` where name=?";
  auto r1 = Run([] { return QueryRow<Role>(read_one, "r1"); });
  ASSERT_TRUE(r1.Ok()) << r1.Err().Text();
  EXPECT_EQ(r1->Role_id, "r1");
  EXPECT_EQ(r1->Role_desc, "first");
  ASSERT_TRUE(r1->Create_date.has_value());
  EXPECT_EQ(r1->Create_date->size(), 19u) << *r1->Create_date;
  EXPECT_TRUE(Run([] { return QueryRow<Role>(read_one, "r3"); }).Err().IsNoRows());
  EXPECT_EQ(
      Run([] { return QueryRow<Role>("select name g_n, 1 extra from `group`"); }).Err().Text(),
      "missing destination for column extra");

  auto all = Run(
      [] { return QueryRows<Role>("select name g_n,description g_d from `group` order by name"); });
  ASSERT_TRUE(all.Ok()) << all.Err().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].Role_desc, std::nullopt);

  auto names = Run([] { return QueryStrings("select name from `group` order by name"); });
  ASSERT_TRUE(names.Ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(*Run([] { return QueryInt("select count(*) from `user` where group_name=?", "r1"); }),
            0);

  const auto count_a1 = [this] {
    return *Run([] { return QueryInt("select count(*) from `user` where account_id=?", "a1"); });
  };
  {
    auto tx = Run([] { return Begin(); });
    ASSERT_TRUE(tx.Ok()) << tx.Err().Text();
    ASSERT_TRUE(Run([&] {
                  return tx->Exec("insert into `user`(account_id,group_name) values (?,?)", "a1",
                                  "r1");
                }).Ok());
    // The transaction's own read sees its insert; a read through the pool,
    // on another connection, does not until the commit.
    auto inside = Run(
        [&] { return tx->Query("select group_name g_n from `user` where account_id=?", "a1"); });
    ASSERT_TRUE(inside.Ok()) << inside.Err().Text();
    EXPECT_EQ(inside->rows.size(), 1u);
    EXPECT_EQ(count_a1(), 0);
    ASSERT_TRUE(Run([&] { return tx->Commit(); }).Ok());
  }
  EXPECT_EQ(count_a1(), 1);

  // NULL and empty text are kept apart.
  const std::optional<std::string> no_role, empty_role("");
  EXPECT_EQ(*Run([&] {
    return Exec("insert into `user`(account_id,group_name) values (?,?)", "a2", no_role);
  }),
            1u);
  EXPECT_EQ(*Run([&] {
    return Exec("insert into `user`(account_id,group_name) values (?,?)", "a3", empty_role);
  }),
            1u);
  auto groups = Run([] {
    return QueryRows<Role>(
        "select group_name g_n from `user` where account_id in (?,?) "
        "order by account_id",
        "a2", "a3");
  });
  ASSERT_TRUE(groups.Ok());
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].Role_id, std::nullopt);
  EXPECT_EQ((*groups)[1].Role_id, "");
}

// A handler reaches the pool of whatever io_context runs it: calls on one
// context share one pool, bound to that context; a coroutine run on a
// context of its own gets a pool of its own, which works as well.
TEST_F(DbModuleTest, EachIoContextGivesItsHandlersAPoolOfItsOwn) {
  ASSERT_EQ(Printed([] { EXPECT_TRUE(InitDB().Ok()); }), "连接数据库成功\n");
  boost::asio::io_context other{1};
  const auto pool_of = [](boost::asio::io_context& io) -> std::shared_ptr<mysql::AsyncPool> {
    auto pool = RunTask(io, LocalPool);
    EXPECT_TRUE(pool.Ok()) << pool.Err().Text();
    return pool ? *pool : nullptr;
  };
  const auto mine = pool_of(io_);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(pool_of(io_), mine);
  EXPECT_TRUE(mine->GetExecutor() == boost::asio::any_io_executor(io_.get_executor()));
  const auto own = pool_of(other);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, mine);
  EXPECT_TRUE(own->GetExecutor() == boost::asio::any_io_executor(other.get_executor()));
  EXPECT_EQ(*RunTask(other, [] { return QueryInt("select 41 + 1"); }), 42);
}

TEST_F(DbModuleTest, TimeLimitsOfTheSettingsReachThePool) {
  mysql::Settings s = server_->Settings();
  mysql::Limits limits;
  limits.read_timeout = std::chrono::seconds(1);
  SetDbSettings(s, limits);
  ASSERT_EQ(Printed([] { EXPECT_TRUE(InitDB().Ok()); }), "连接数据库成功\n");

  EXPECT_EQ(*Run([] { return QueryInt("select sleep(0)"); }), 0) << "a quick reply is read";
  // The reply comes after the read limit.
  auto slow = Run([] { return QueryInt("select sleep(3)"); });
  ASSERT_FALSE(slow.Ok());
  EXPECT_TRUE(slow.Err().IsConnectionLevel()) << slow.Err().Text();
  EXPECT_EQ(*Run([] { return QueryInt("select 7"); }), 7) << "the pool serves again";
}

}  // namespace
}  // namespace zandrel::store
