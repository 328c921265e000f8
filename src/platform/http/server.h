#pragma once
// Plain HTTP/1.1 server. Accepting, reading and writing are asynchronous on
// one I/O thread, so idle or slow connections tie up no handler thread;
// handlers run on a fixed pool of worker threads and their reply is sent when
// the handler returns. Keep-alive, pipelining, chunked request bodies and
// "Expect: 100-continue" are served. No read, write or idle time limits.
//
// A header block over `header_limit` gets 431, a body over `body_limit` 413,
// each with a JSON error reply, and the connection is closed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/types.h"

namespace zandrel::http {

struct ServerOptions {
  std::size_t workers = 32;                     // handler threads (above the 20 DB connections)
  std::uint32_t header_limit = 64 * 1024;       // bytes of request line and header fields
  std::uint64_t body_limit = 32 * 1024 * 1024;  // bytes of request body
  // Writes the reply for a request the server refuses itself (431, 413, 400).
  // The default writes ErrorBody(info) as application/json.
  std::function<void(ResponseWriter&, int status, std::string_view info)> error_reply;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // stops and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address` ("1.2.3.4:80", "[::1]:80", "[]:80" for
  // every local address, an empty port for one the system picks). Returns an
  // error text, empty on success.
  std::string Listen(const std::string& address);
  // The port actually bound.
  unsigned short Port() const;
  // Serves until Stop(); blocks the calling thread.
  void Run();
  // Starts serving on a thread of the server's own and returns.
  void Start();
  void Stop();

  struct Impl;  // the server library's state, opaque outside server.cc

 private:
  std::unique_ptr<Impl> impl_;
};

// Listens on `address` and serves `handler` until listening fails; returns
// only then, with the error text.
std::string ListenAndServe(const std::string& address, Handler handler);

// The JSON error body the server itself sends ({"error":{...}}).
std::string ErrorBody(std::string_view info);

}  // namespace zandrel::http
