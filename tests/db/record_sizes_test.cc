// The column sizes the table records carry (function/user.h, store/roles.h)
// are those of the tables db/schema.sql makes, read from the live server's
// catalogue. Writes refuse a value longer than its record's size: a size that
// drifted from its column would let a value through to the server's "data
// too long" error, or refuse one that fits.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pool_helpers.h"
#include "store/accounts.h"
#include "store/roles.h"

namespace zandrel::mysql {
namespace {

using pool_testing::OpenPool;

// Every field of R bound to a column: the column exists in `table`, and the
// record's size is its declared size in characters (0 for a column that is
// no text).
template <class R>
void ExpectSizes(Pool& pool, const std::string& table) {
  record::ForEachField<R>([&](const auto& f) {
    if (f.column.empty()) return;
    SCOPED_TRACE(std::string(f.column));
    auto rows = pool.Query(
        "select ifnull(character_maximum_length,0) from information_schema.columns where "
        "table_schema=database() and table_name=? and column_name=?",
        table, f.column);
    ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
    ASSERT_EQ(rows->rows.size(), 1u) << "no such column in " << table;
    EXPECT_EQ(rows->rows[0].At(0).value_or(""), std::to_string(f.chars));
  });
}

TEST(RecordSizesTest, TextColumnsOfTheRecordsHaveTheSizesOfTheTables) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  struct Case {
    const char* table;
    std::function<void(Pool&, const std::string&)> expect;
  };
  const Case cases[] = {
      {"user", ExpectSizes<store::accounts::User>},
      {"group", ExpectSizes<store::roles::GroupRow>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    c.expect(*pool, c.table);
  }
}

}  // namespace
}  // namespace zandrel::mysql
