#pragma once
// Small helpers of the pool tests, all against the program's shared server
// (shared_db.cc). For the test thread only.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mysql/pool.h"
#include "platform/mysql/row_mapper.h"
#include "support/shared_mariadb.h"

namespace zandrel::mysql::pool_testing {

// A pool of its own on the shared server; nullptr (and a failed expectation)
// when it cannot open.
inline std::shared_ptr<Pool> OpenPool(Limits limits = {}) {
  auto pool = Pool::Open(test::SharedDb().Settings(), limits);
  EXPECT_TRUE(pool.Ok()) << pool.Err().Text();
  return pool.Ok() ? *pool : nullptr;
}

// The integer of a one-column, one-row query with one argument; -1 on error.
inline std::int64_t CountOf(Pool& pool, std::string_view sql, std::string_view arg) {
  auto rows = pool.Query(sql, arg);
  EXPECT_TRUE(rows.Ok()) << rows.Err().Text();
  if (!rows) return -1;
  auto n = MapInt(*rows);
  EXPECT_TRUE(n.Ok()) << n.Err().Text();
  return n ? *n : -1;
}

// A global status counter of the server (e.g. "Prepared_stmt_count"); -1 on
// error. Read through `pool`, whose connection prepares the query once.
inline std::int64_t GlobalStatus(Pool& pool, std::string_view name) {
  auto rows = pool.Query(
      "select variable_value from information_schema.global_status where variable_name=?", name);
  EXPECT_TRUE(rows.Ok()) << rows.Err().Text();
  if (!rows) return -1;
  auto n = MapInt(*rows);
  EXPECT_TRUE(n.Ok()) << n.Err().Text();
  return n ? *n : -1;
}

// Ends the server side of a connection, from a connection of `killer`.
inline void Kill(Pool& killer, std::uint64_t thread_id) {
  auto killed = killer.Exec("KILL ?", static_cast<std::int64_t>(thread_id));
  ASSERT_TRUE(killed.Ok()) << killed.Err().Text();
}

// The server's id of the connection that serves the pool's next statement
// (its most recently used idle one), which goes back idle afterwards.
inline std::uint64_t NextConnectionId(Pool& pool) {
  auto row = pool.QueryRow("select connection_id()");
  EXPECT_TRUE(row.Ok()) << row.Err().Text();
  if (!row || !row->At(0)) return 0;
  return std::stoull(*row->At(0));
}

}  // namespace zandrel::mysql::pool_testing
