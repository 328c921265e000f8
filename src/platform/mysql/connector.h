#pragma once
// The Connector/C pieces of every connection: how a handle is set up, how
// errors are read, how parameters are bound and how result values come back
// as text. Used by the asynchronous connection (async_connection.cc) and by
// the tests' blocking session (tests/support/mysql/session.cc). Private to the
// pool adapter: the only header of this folder that includes Connector/C's,
// and included only by .cc files.
#include <mysql.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mysql/error.h"
#include "platform/mysql/types.h"

namespace zandrel::mysql::connector {

// mysql_library_init, once per process.
void InitLibraryOnce();

Error ErrorOf(MYSQL* mysql);
Error ErrorOf(MYSQL_STMT* stmt);

// A decimal port from 1 to 65535.
Result<unsigned> ParsePort(const std::string& text);

// Sets the options every connection of the pool has: TCP, client character
// set utf8mb4, no reconnection by the library, the three time limits of
// `limits` and the connection's lock wait timeout (run right after connecting).
void Configure(MYSQL* mysql, const Limits& limits);

// True when the peer of the connected socket `fd` has closed it or has sent
// something nobody asked for (the notice of a kill); -1 counts as closed.
// Looks without blocking and without a round trip.
bool PeerClosed(int fd);

// Whether the status of the server's last successful reply says that a
// transaction is open.
bool StatusInTransaction(MYSQL* mysql);

struct MetadataDeleter {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using Metadata = std::unique_ptr<MYSQL_RES, MetadataDeleter>;

// The column names of a result, in result order.
std::shared_ptr<const std::vector<std::string>> ColumnNames(MYSQL_RES* meta);

// Parameter bindings. The MYSQL_BIND entries point into the params and into
// this object, which must outlive the execution.
class ParamBinding {
 public:
  explicit ParamBinding(ParamList params);
  MYSQL_BIND* Data() { return binds_.data(); }

 private:
  void Bind(std::size_t i, const Param& p);

  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<long long> ints_;
};

// Result bindings: every column fetched as text into a buffer of its own, so
// numbers come back in decimal and DATETIME/TIMESTAMP as the library writes
// them ("YYYY-MM-DD HH:MM:SS", fractional digits only when the column has
// them). Bind it to the statement after its result is stored.
class ResultBinding {
 public:
  explicit ResultBinding(std::size_t columns);
  MYSQL_BIND* Data() { return binds_.data(); }

  // The current row after a fetch that returned 0 or MYSQL_DATA_TRUNCATED:
  // values longer than their buffer are fetched again into a larger one,
  // and the bindings are renewed for the next fetch.
  Result<Row> TakeRow(MYSQL_STMT* stmt,
                      const std::shared_ptr<const std::vector<std::string>>& names);

 private:
  // Reads column i of the current row; sets `rebind` when a buffer grew.
  Result<Value> Take(MYSQL_STMT* stmt, std::size_t i, bool& rebind);
  void Point(std::size_t i);

  std::vector<MYSQL_BIND> binds_;
  std::vector<std::vector<char>> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
};

// A result without a result set (column names empty, no rows).
Rows NoRows();

}  // namespace zandrel::mysql::connector
