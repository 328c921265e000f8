#pragma once
// The access log: one line per reply of the API listener, written at info
// level to the daily log file:
//
//   access 2026-12-16T19:08:09.123456+01:00 10.1.1.20 GET /api/.../users/{id} 200 512B 345us
//   id=3fa91c0e-1a
//
// (one line) the local time the reply was ready with its UTC offset, the
// client's address, the method, the matched route's pattern ("-" when no
// route took the request), the status, the reply's bytes, the time from the
// request's first byte in microseconds, and the request id the reply carries
// in X-Request-Id. Methods and ids are tokens the server has already checked,
// so a client cannot break the line. On a listener that requires client
// certificates the line ends with the certificate's subject in its RFC 2253
// form, quoted: ` subject="CN=platform,O=Example"`.
//
// With JSON lines (logger.format: json) the same values are keys of the
// line's object: client, method, route, status, bytes, duration_us,
// request_id and, with a client certificate, client_subject; the line's own
// time is the time the reply was ready.
//
// Threads: Observe runs on the server's I/O thread (ServerOptions::completed)
// and holds no mutable state.
#include <chrono>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace zandrel::app {

class AccessLog {
 public:
  // `mux` names the routes.
  explicit AccessLog(const http::Mux& mux);

  // Writes the line of `c` when the process logger takes info lines.
  void Observe(const http::Completion& c) const;

  // The line's text after "access " for `c` completed at `now`, without a
  // newline; `route` is the pattern or "-".
  static std::string Line(const http::Completion& c, std::string_view route,
                          std::chrono::system_clock::time_point now);

 private:
  std::vector<std::string> routes_;  // pattern per route index
};

}  // namespace zandrel::app
