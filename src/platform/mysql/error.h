#pragma once
// Error values of the database layer, and Result<T> carrying either a value
// or such an error. Expected failures (a server error, no row, a lost
// connection, a pool that stays exhausted) travel as values, never as
// exceptions. Plain values: copy and move freely, use from any thread.
#include <string>
#include <utility>

#include "platform/result.h"

namespace zandrel::mysql {

struct Error {
  enum class Kind {
    kDatabase,  // reported by the server or the client library: has a number
    kNoRows,    // a single-row read found no row
    kLocal,     // this layer's own failure (pool exhausted, mapping, ...)
  };

  Kind kind = Kind::kLocal;
  unsigned number = 0;   // server error (1000-1999, 3000+) or client error (2000-2999)
  std::string sqlstate;  // five characters, "HY000" when the client reports
  std::string message;

  static Error Database(unsigned number, std::string sqlstate, std::string message) {
    return Error{Kind::kDatabase, number, std::move(sqlstate), std::move(message)};
  }
  static Error NoRows() { return Error{Kind::kNoRows, 0, "", ""}; }
  static Error Local(std::string message) { return Error{Kind::kLocal, 0, "", std::move(message)}; }

  bool IsNoRows() const { return kind == Kind::kNoRows; }

  // True when the error carries a number that the server itself sent (as
  // opposed to one the client library raised, such as a lost connection).
  bool FromServer() const {
    return kind == Kind::kDatabase && !(number >= kClientErrorMin && number <= kClientErrorMax);
  }

  // True when the connection that produced the error can no longer be used:
  // every client-library error (lost, gone away, cannot connect, out of
  // sync, ...) and the server's "connection killed" / "shutdown in progress".
  bool IsConnectionLevel() const {
    if (kind != Kind::kDatabase) return false;
    return (number >= kClientErrorMin && number <= kClientErrorMax) ||
           number == kConnectionKilled || number == kServerShutdown;
  }

  // "Error 1062 (23000): Duplicate entry 'x' for key 'name'" for database
  // errors, "sql: no rows in result set" for no row, the message otherwise.
  std::string Text() const {
    switch (kind) {
      case Kind::kNoRows:
        return "sql: no rows in result set";
      case Kind::kDatabase:
        return "Error " + std::to_string(number) + " (" + sqlstate + "): " + message;
      case Kind::kLocal:
        break;
    }
    return message;
  }

  static constexpr unsigned kClientErrorMin = 2000;
  static constexpr unsigned kClientErrorMax = 2999;
  static constexpr unsigned kServerShutdown = 1053;
  static constexpr unsigned kConnectionKilled = 1927;
  // A unique key refused the row: for some statements the expected answer.
  static constexpr unsigned kDuplicateKey = 1062;
  bool DuplicateKey() const { return FromServer() && number == kDuplicateKey; }
};

// A value or an Error (see platform/result.h).
template <class T>
using Result = zandrel::Result<T, Error>;

}  // namespace zandrel::mysql
