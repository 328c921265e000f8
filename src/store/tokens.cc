/*
 * Keeps tokens in a table under their digest, each with the time it was issued and the time it
 * expires. Both times and the later checks use the database's clock, so the clocks of the hosts
 * running this code play no part. Lookups and counts pass over expired rows, which stay in the
 * table until DropExpired or DropBeyond deletes them.
 */
#include "store/tokens.h"

#include <cstdlib>

#include "platform/mysql/row_mapper.h"

namespace zandrel::store::tokens {
namespace {

// now(6) has one value throughout a statement, so the two times differ by exactly the lifetime.
constexpr const char* kInsertToken =
    "insert into zandrel_token(token_hash,issued_at,expires_at) "
    "values (?,now(6),now(6) + interval ? second)";
// The newest row beyond the cap: it and every older row go.
constexpr const char* kCutoffRow =
    "select issued_at,token_hash from zandrel_token "
    "order by issued_at desc,token_hash desc limit 1 offset ?";
// Compares the pair (issued_at, token_hash), with the hash deciding between tokens of the same
// microsecond. The limit bounds the work of one statement: with 2500 rows to drop, a single run
// leaves 1500.
constexpr const char* kDropOldest =
    "delete from zandrel_token where issued_at<? or (issued_at=? and token_hash<=?) "
    "order by issued_at,token_hash limit 1000";
constexpr const char* kDropExpired =
    "delete from zandrel_token where expires_at<=now(6) order by expires_at limit 1000";
constexpr const char* kLookupToken =
    "select timestampdiff(microsecond,now(6),expires_at) from zandrel_token "
    "where token_hash=? and expires_at>now(6)";
constexpr const char* kCountLive = "select count(*) from zandrel_token where expires_at>now(6)";

}  // namespace

Task<mysql::Result<std::uint64_t>> Insert(mysql::AsyncPool& pool, const std::string& digest,
                                          std::chrono::seconds lifetime) {
  co_return co_await pool.Exec(kInsertToken, digest, static_cast<std::int64_t>(lifetime.count()));
}

// An unknown digest and an expired token both give no row, so the caller gets QueryRow's error for
// either and cannot tell them apart.
Task<mysql::Result<std::int64_t>> MicrosecondsLeft(mysql::AsyncPool& pool,
                                                   const std::string& digest) {
  auto row = co_await pool.QueryRow(kLookupToken, digest);
  if (!row) co_return row.Err();
  std::int64_t left_us = 0;
  if (const mysql::Value& v = row->At(0); v) left_us = std::strtoll(v->c_str(), nullptr, 10);
  co_return left_us;
}

// With keep = 3 and five rows, the offset skips the three newest, the fourth becomes the cutoff,
// and the fourth and fifth are deleted. Expired rows still in the table count towards `keep`.
Task<mysql::Result<void>> DropBeyond(mysql::AsyncPool& pool, std::int64_t keep) {
  auto cutoff = co_await pool.Query(kCutoffRow, keep);
  if (!cutoff) co_return cutoff.Err();
  // No row beyond the cap: the table holds `keep` rows or fewer, which is success with nothing to
  // delete.
  if (cutoff->rows.empty()) co_return mysql::Result<void>{};
  const mysql::Row& row = cutoff->rows.front();
  const std::string at = row.At(0).value_or(""), hash = row.At(1).value_or("");
  auto dropped = co_await pool.Exec(kDropOldest, at, at, hash);
  if (!dropped) co_return dropped.Err();
  co_return mysql::Result<void>{};
}

// Returns the rows deleted by one run, at most 1000, the oldest expiry first; a result of 1000
// means more may be waiting.
Task<mysql::Result<std::uint64_t>> DropExpired(mysql::AsyncPool& pool) {
  co_return co_await pool.Exec(kDropExpired);
}

Task<mysql::Result<std::int64_t>> CountLive(mysql::AsyncPool& pool) {
  auto rows = co_await pool.Query(kCountLive);
  if (!rows) co_return rows.Err();
  co_return mysql::MapInt(*rows);
}

}  // namespace zandrel::store::tokens
