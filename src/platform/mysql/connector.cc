/*
 * Turns Connector/C's handles, bind structures and error state into this layer's own values. For a
 * statement, ParamBinding supplies the inputs, ColumnNames reads the result's metadata, and one
 * ResultBinding serves every fetch, handing out a row of text after each. Both binding classes
 * give the library raw pointers into their own vectors, so the vectors get their full length in
 * the constructor and only the per-column text buffers grow later. PeerClosed and
 * StatusInTransaction judge a connection without sending anything on it.
 */
#include "platform/mysql/connector.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <mutex>

namespace zandrel::mysql::connector {
namespace {

// Result buffers start at this size per column and grow to the longest value.
constexpr std::size_t kInitialColumnBuffer = 256;

// Connector/C takes whole seconds; 0 means no limit.
unsigned Seconds(std::chrono::seconds s) {
  // A negative duration also becomes 0, where a plain cast would wrap to a huge limit.
  return s.count() > 0 ? static_cast<unsigned>(s.count()) : 0;
}

}  // namespace

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Call it right after the failure: the next library call on the handle may overwrite this state.
// The texts are copied into the Error.
Error ErrorOf(MYSQL* mysql) {
  return Error::Database(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
}

Error ErrorOf(MYSQL_STMT* stmt) {
  return Error::Database(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Result<unsigned> ParsePort(const std::string& text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first non-digit, so "3306x" yields 3306 with `end` one short of the
  // text. Empty or signed text sets `ec`, and 70000 parses but fails the range check.
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return Error::Local("invalid database port \"" + text + "\"");
  }
  return port;
}

// Must run before the handle connects, because the library applies these options while connecting.
void Configure(MYSQL* mysql, const Limits& limits) {
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool reconnect = 0;
  unsigned connect_timeout = Seconds(limits.connect_timeout);
  unsigned read_timeout = Seconds(limits.read_timeout);
  unsigned write_timeout = Seconds(limits.write_timeout);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  // Run by the library right after every connect of this handle.
  if (limits.lock_wait_timeout.count() > 0) {
    const std::string init =
        "set session innodb_lock_wait_timeout=" + std::to_string(limits.lock_wait_timeout.count());
    mysql_options(mysql, MYSQL_INIT_COMMAND, init.c_str());
  }
}

bool PeerClosed(int fd) {
  if (fd < 0) return true;
  char byte;
  // MSG_PEEK leaves the byte in the socket for the library to read. Use this only between
  // statements, as a pending reply would look like a closed peer.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;  // end of stream, or bytes nobody asked for
  // EAGAIN is the normal quiet connection, and EINTR says nothing about the peer. Other errors,
  // such as a reset, count as closed.
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool StatusInTransaction(MYSQL* mysql) {
  unsigned status = 0;
  if (mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

std::shared_ptr<const std::vector<std::string>> ColumnNames(MYSQL_RES* meta) {
  const unsigned count = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(count);
  for (unsigned i = 0; i < count; ++i) names->emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

Rows NoRows() { return Rows{std::make_shared<const std::vector<std::string>>(), {}}; }

// ---------------------------------------------------------------- ParamBinding

ParamBinding::ParamBinding(ParamList params)
    : binds_(params.size()), lengths_(params.size()), ints_(params.size()) {
  for (std::size_t i = 0; i < params.size(); ++i) Bind(i, params[i]);
}

void ParamBinding::Bind(std::size_t i, const Param& p) {
  MYSQL_BIND& b = binds_[i];
  if (const auto* s = std::get_if<std::string>(&p)) {
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(s->data());  // read only by the library
    b.buffer_length = s->size();
    lengths_[i] = s->size();
    b.length = &lengths_[i];
  } else if (const auto* n = std::get_if<std::int64_t>(&p)) {
    ints_[i] = *n;
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &ints_[i];
    b.is_unsigned = 0;
  } else {
    b.buffer_type = MYSQL_TYPE_NULL;
  }
}

// ---------------------------------------------------------------- ResultBinding

ResultBinding::ResultBinding(std::size_t columns)
    : binds_(columns), buffers_(columns), lengths_(columns), nulls_(columns), errors_(columns) {
  for (std::size_t i = 0; i < columns; ++i) {
    buffers_[i].resize(kInitialColumnBuffer);
    Point(i);
  }
}

Result<Row> ResultBinding::TakeRow(MYSQL_STMT* stmt,
                                   const std::shared_ptr<const std::vector<std::string>>& names) {
  std::vector<Value> values;
  values.reserve(binds_.size());
  bool rebind = false;
  for (std::size_t i = 0; i < binds_.size(); ++i) {
    auto v = Take(stmt, i, rebind);
    if (!v) return v.Err();
    values.push_back(std::move(*v));
  }
  // The library keeps its own copy of the bind entries, so without this the next fetch would write
  // to the address of a buffer that has been reallocated.
  if (rebind && mysql_stmt_bind_result(stmt, Data()) != 0) return ErrorOf(stmt);
  return Row(names, std::move(values));
}

Result<Value> ResultBinding::Take(MYSQL_STMT* stmt, std::size_t i, bool& rebind) {
  if (nulls_[i]) return Value();
  // The length is that of the whole value: 1000 bytes in a 256-byte buffer grow it to 1000 and are
  // read again from offset 0.
  if (lengths_[i] > buffers_[i].size()) {
    buffers_[i].resize(lengths_[i]);
    Point(i);
    rebind = true;
    if (mysql_stmt_fetch_column(stmt, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
      return ErrorOf(stmt);
    }
  }
  return Value(std::string(buffers_[i].data(), lengths_[i]));
}

// Needed after each resize, since growing can move the buffer.
void ResultBinding::Point(std::size_t i) {
  MYSQL_BIND& b = binds_[i];
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = buffers_[i].data();
  b.buffer_length = buffers_[i].size();
  b.length = &lengths_[i];
  b.is_null = &nulls_[i];
  b.error = &errors_[i];
}

}  // namespace zandrel::mysql::connector
