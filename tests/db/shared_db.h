#pragma once
// The one MariaDB server that the whole db_tests program shares, started
// before the first test and stopped after the last (shared_db.cc). Tests that
// change rows use names of their own so that they do not meet each other.
#include "platform/mysql/pool.h"
#include "support/mariadb.h"

namespace zandrel::test {

// The shared server; valid while tests run.
MariaDb& SharedDb();

}  // namespace zandrel::test
