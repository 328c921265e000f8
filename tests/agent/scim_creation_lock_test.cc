// A SCIM creation and an account-route creation of one account id run one
// after the other: the account routes hold the id's creation lock (a named
// lock) from their check until they commit, and a SCIM creation takes the
// same lock before its own check, so the second of the two sees the first's
// row and never makes a second account. Identifiers start with "cl-".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agent/scim_client.h"

namespace zandrel::test {
namespace {

// The creation lock of an account id, as the account routes name it.
constexpr const char* kTakeLock =
    "select get_lock(concat('zandrel.user.',md5(weight_string(rtrim(?) collate "
    "utf8mb4_general_ci))),10)";
constexpr const char* kReleaseLock =
    "select release_lock(concat('zandrel.user.',md5(weight_string(rtrim(?) collate "
    "utf8mb4_general_ci))))";

class ScimCreationLockTest : public ScimClientTest {};

// The test's connection plays an account-route creation: it takes the lock,
// finds no account, and inserts it only after the SCIM creation was sent.
// The SCIM creation must wait for the lock and then answer 409.
TEST_F(ScimCreationLockTest, WaitsForAnAccountRouteCreationOfTheSameId) {
  struct Case {
    const char* name;
    std::string created;  // by the account route
    std::string posted;   // by SCIM
  };
  const Case cases[] = {
      {"the same id", "cl-a", "cl-a"},
      {"an id the collation takes for it", "cl-b", "CL-B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = pool_->Begin();
    ASSERT_TRUE(route) << route.Err().Text();
    auto locked = route->Query(kTakeLock, c.created);
    ASSERT_TRUE(locked && !locked->rows.empty() && locked->rows.front().At(0) == "1");

    std::atomic<bool> answered{false};
    Reply reply;
    std::thread post([&] {
      reply = Send("POST", kUsers, NewUser(c.posted));
      answered = true;
    });
    const auto waiting = [&] {
      if (answered) return true;
      auto rows = pool_->Query(
          "select id from information_schema.processlist where id<>connection_id() and "
          "info like '%get_lock%' and time_ms>200");
      return rows && !rows->rows.empty();
    };
    ASSERT_TRUE(PollUntil(waiting, std::chrono::seconds(10)));
    EXPECT_FALSE(answered) << "the SCIM creation did not wait for the creation lock: "
                           << reply.Status() << " " << reply.body;

    EXPECT_TRUE(route->Exec("insert into `user`(account_id) values (?)", c.created));
    EXPECT_TRUE(route->Query(kReleaseLock, c.created));
    EXPECT_TRUE(route->Commit());
    post.join();

    EXPECT_EQ(reply.Status(), 409) << reply.body;
    EXPECT_EQ(Json(reply)["scimType"], "uniqueness") << reply.body;
    EXPECT_EQ(Column("select count(*) from `user` where account_id=?", c.created),
              std::vector<std::string>{"1"})
        << "one account, with the account route's row";
  }
}

}  // namespace
}  // namespace zandrel::test
