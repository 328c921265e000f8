#pragma once
// The token table `zandrel_token` (db/token.sql), shared by every agent on the
// same database: one row per issued token, its `token_hash` (the token's
// SHA-256 in lowercase hexadecimal, never the token), `issued_at` and
// `expires_at`. Times are the database's own (now(6)), so agents whose
// clocks differ agree on what is live: a row is live while expires_at is
// later than now(6). Each call runs its statements on `pool`, on the calling
// coroutine's I/O thread; the caller decides what a failure means.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/mysql/async_pool.h"
#include "platform/task.h"

namespace zandrel::store::tokens {

// Stores `digest`, issued now and live for `lifetime`.
Task<mysql::Result<std::uint64_t>> Insert(mysql::AsyncPool& pool, const std::string& digest,
                                          std::chrono::seconds lifetime);

// The microseconds `digest` has left when its row is live; an error that
// IsNoRows when there is no live row.
Task<mysql::Result<std::int64_t>> MicrosecondsLeft(mysql::AsyncPool& pool,
                                                   const std::string& digest);

// Removes the rows beyond the newest `keep` (by issued_at, then token_hash),
// at most 1000 of them per call.
Task<mysql::Result<void>> DropBeyond(mysql::AsyncPool& pool, std::int64_t keep);

// Removes expired rows, at most 1000 per call, the earliest first.
Task<mysql::Result<std::uint64_t>> DropExpired(mysql::AsyncPool& pool);

// The count of live rows.
Task<mysql::Result<std::int64_t>> CountLive(mysql::AsyncPool& pool);

}  // namespace zandrel::store::tokens
