// The statements the store builds from descriptions: the ordered reads of a
// paged list (their marks and parameters must stay in step, whatever parts
// a read has), and the check that a record bound to `user` names only the
// table's columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "function/ticket.h"
#include "function/user.h"
#include "store/accounts.h"
#include "store/pages.h"

namespace zandrel::store {
namespace {

using mysql::Param;
using mysql::ToParam;

// Compares SQL text and bound parameters built from plain values, with no database in reach. Each
// ordered-read case goes through pages::Ordered and is checked against the full statement and
// parameter list; counting the question marks then ties the two together. The other tests check
// the doubled id list of ExactlyIn and which record types accounts::Columns accepts.
std::size_t Marks(const std::string& sql) { return std::count(sql.begin(), sql.end(), '?'); }

TEST(StorePagesTest, OrderedReadsBindTheirParametersInTheOrderOfTheirMarks) {
  const pages::List list{"select distinct account_id from t where account_id is not null",
                         "account_id"};
  const std::vector<Param> where{ToParam("x%")};
  struct Case {
    const char* name;
    std::optional<std::string> after;
    std::string conditions;
    std::vector<Param> params;
    std::int64_t limit, offset;
    std::string sql;
    std::vector<Param> want;
  };
  // The select already ends in a where clause, so what a read adds to it starts with " and".
  const std::string base = list.select;
  const Case cases[] = {
      {"first page",
       std::nullopt,
       "",
       {},
       10,
       0,
       base + " order by account_id limit ?",
       {ToParam(10)}},
      {"at an offset",
       std::nullopt,
       "",
       {},
       10,
       20,
       base + " order by account_id limit ? offset ?",
       {ToParam(10), ToParam(20)}},
      {"after a mark",
       "b",
       "",
       {},
       10,
       0,
       base + " and account_id > ? order by account_id limit ?",
       {ToParam("b"), ToParam(10)}},
      {"conditions",
       std::nullopt,
       " and (name like ?)",
       where,
       10,
       20,
       base + " and (name like ?) order by account_id limit ? offset ?",
       {ToParam("x%"), ToParam(10), ToParam(20)}},
      {"after a mark, with conditions",
       "b",
       " and (name like ?)",
       where,
       500,
       0,
       base + " and account_id > ? and (name like ?) order by account_id limit ?",
       {ToParam("b"), ToParam("x%"), ToParam(500)}},
  };
  // Parameters follow the text from left to right: mark, conditions, limit, offset. With "b", "x%"
  // and 500 the statement has three marks, and swapping two values would still run but read the
  // wrong rows. An offset of 0 adds neither text nor parameter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pages::Statement s =
        pages::Ordered(list, c.after, c.conditions, c.params, c.limit, c.offset);
    EXPECT_EQ(s.sql, c.sql);
    EXPECT_EQ(s.params, c.want);
    EXPECT_EQ(Marks(s.sql), s.params.size());
  }
}

TEST(StorePagesTest, ExactIdsTakeTheirIdsTwice) {
  for (std::size_t n : {1u, 2u, 7u}) {
    SCOPED_TRACE(n);
    const std::string sql = pages::ExactlyIn("name", n);
    EXPECT_EQ(Marks(sql), 2 * n);
    // ") and " is six characters long, so the binary comparison must start right after the first
    // id list closes. If neither text were found, npos + 6 would wrap round to 5 and the check
    // would still fail.
    EXPECT_EQ(sql.find("binary name in ("), sql.find(") and ") + 6);
  }
}

// A record that names a column `user` does not have.
struct Misnamed {
  std::optional<std::string> Account_id, Mail;
  static constexpr auto Fields() {
    return std::tuple{record::F("Account_id", "", "account_id", &Misnamed::Account_id),
                      record::F("Mail", "", "mail", &Misnamed::Mail)};
  }
};

TEST(StoreAccountsTest, OnlyRecordsOfTheTablesColumnsHaveStatements) {
  // Columns is read as a value, so a record that does not fit gives false here instead of stopping
  // the build.
  EXPECT_TRUE(accounts::Columns<accounts::User>);
  EXPECT_TRUE(accounts::Columns<accounts::Profile>);
  EXPECT_TRUE(accounts::Columns<function::Response>);
  EXPECT_TRUE(accounts::Columns<function::Account>);
  EXPECT_FALSE(accounts::Columns<Misnamed>);
}

}  // namespace
}  // namespace zandrel::store
