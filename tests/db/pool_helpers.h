#pragma once
// Small helpers of the pool tests, all against the program's shared server
// (shared_db.cc). For the test thread only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/mysql/row_mapper.h"
#include "support/mysql/pool.h"
#include "support/poll.h"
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

// True once the server no longer lists connection `thread_id`, read through
// `observer`; false after ten seconds. The server closes a connection's
// socket before it unlists it, so from then on the close is the client's to
// see. The first look comes one poll step after the call: the connection has
// then also lain idle for more than a moment, and a pool looks at the socket
// only of a connection it did not get back just now.
inline bool AwaitUnlisted(Pool& observer, std::uint64_t thread_id) {
  const auto step = std::chrono::milliseconds(20);
  std::this_thread::sleep_for(step);
  return test::PollUntil(
      [&] {
        auto row =
            observer.QueryRow("select count(*) from information_schema.processlist where id=?",
                              static_cast<std::int64_t>(thread_id));
        return row && row->At(0) && *row->At(0) == "0";
      },
      std::chrono::seconds(10), step);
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
