// The accounts of a ticket through the agent's database module, on the
// program's shared server: one statement per lookup, whatever the number of
// session rows.
#include "store/tickets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/store_fixture.h"

namespace zandrel::store::tickets {
namespace {

// Two columns of `user`, in the order opposite to the table's.
struct NameAndId {
  std::optional<std::string> Name, Account_id;
  static constexpr auto Fields() {
    using record::F;
    return std::tuple{F("Name", "", "name", &NameAndId::Name),
                      F("Account_id", "", "account_id", &NameAndId::Account_id)};
  }
};

class TicketsTest : public store_testing::StoreTest {
 protected:
  // The server's count of selects so far.
  long long Selects() {
    auto n = pool_->QueryRow("show global status like 'Com_select'");
    EXPECT_TRUE(n.Ok()) << n.Err().Text();
    return n && n->At(1) ? std::stoll(*n->At(1)) : -1;
  }
};

TEST_F(TicketsTest, OneStatementPerLookup) {
  for (const char* sql :
       {"delete from `user` where account_id like 'zt-tk-%'",
        "delete from `session` where access_token like 'zt-tk-%'",
        "insert into `user`(account_id,name) values('zt-tk-a','a1'),('zt-tk-b','b1'),"
        "('zt-tk-a','a2'),('zt-tk-c',NULL)",
        "insert into `session`(account_id,access_token) values('zt-tk-b','zt-tk-three'),"
        "('zt-tk-none','zt-tk-three'),('ZT-TK-A','zt-tk-three'),"
        "('zt-tk-c','zt-tk-null'),(NULL,'zt-tk-null')"}) {
    auto done = pool_->Exec(sql);
    ASSERT_TRUE(done) << done.Err().Text();
  }
  struct Want {
    std::optional<std::string> name, id;  // no id: no `user` row
  };
  struct Case {
    std::string name, ticket;
    std::vector<Want> accounts;
    std::string error;  // of the whole lookup
  };
  const Case cases[] = {
      {"no session row", "zt-tk-nothing", {}, ""},
      {"first row of each id, in session order, an id without a row",
       "zt-tk-three",
       {{"b1", "zt-tk-b"}, {std::nullopt, std::nullopt}, {"a1", "zt-tk-a"}},
       ""},
      {"a NULL account id",
       "zt-tk-null",
       {},
       "column account_id: NULL cannot be stored in a plain string"},
  };
  // The first lookup on the context opens its pool's connection.
  const std::string warm = "zt-tk-nothing";
  (void)Run([&] { return AccountsOf<NameAndId>(warm); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long long before = Selects();
    auto found = Run([&] { return AccountsOf<NameAndId>(c.ticket); });
    EXPECT_EQ(Selects() - before, 1);
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.Err().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(found) << found.Err().Text();
    ASSERT_EQ(found->size(), c.accounts.size());
    for (std::size_t i = 0; i < c.accounts.size(); ++i) {
      SCOPED_TRACE(i);
      const mysql::Result<NameAndId>& account = (*found)[i];
      if (!c.accounts[i].id) {
        ASSERT_FALSE(account);
        EXPECT_TRUE(account.Err().IsNoRows());
        continue;
      }
      ASSERT_TRUE(account) << account.Err().Text();
      EXPECT_EQ(account->Name, c.accounts[i].name);
      EXPECT_EQ(account->Account_id, c.accounts[i].id);
    }
  }
  for (const char* sql : {"delete from `user` where account_id like 'zt-tk-%'",
                          "delete from `session` where access_token like 'zt-tk-%'"}) {
    auto done = pool_->Exec(sql);
    EXPECT_TRUE(done) << done.Err().Text();
  }
}

}  // namespace
}  // namespace zandrel::store::tickets
