#pragma once
// HTTP/1.1 server, plain or over TLS (ServerOptions::tls). Accepting, reading and writing are
// asynchronous on the server's I/O threads, so idle or slow connections tie up no handler thread.
// Keep-alive, pipelining, chunked request bodies and "Expect: 100-continue" (HTTP/1.1 only) are
// served.
//
// I/O threads (ServerOptions::threads): each has a listener of its own on the
// server's port (SO_REUSEPORT, the kernel spreading new connections over
// them), and serves the connections it accepts, from their first byte to
// their last reply, on that thread alone. The caps, the body memory and the
// lanes are the whole server's.
//
// Each request goes through two phases. When its header has arrived, the
// server asks the mux (or the plain handler's stand-in) to admit it; replies
// that need no handler (301, 404, 405, a middleware's refusal such as 401,
// and the server's own 400/413/431/503/500) are written on the I/O thread and
// never wait for a worker. Only an admitted request has its body read, up to
// the route's body limit, and its handler run on the route's lane (see Lane in
// types.h). A refused request that announced a body is answered and the
// connection is closed without reading that body: the send side is shut
// first and incoming bytes are discarded for `linger`, so the client gets the
// reply instead of a reset.
//
// Every wait is bounded (ServerOptions): the whole header, each step of the
// body and the whole body, the idle time between keep-alive requests and the
// writing of a reply. A connection that overruns one is closed. Connections
// are capped; at the cap the longest-idle keep-alive connection of the I/O
// thread that accepted the new one is closed to make room, and when none of
// that thread's is idle the new connection gets 503 and is closed.
// One client address past its own cap gets the 503 whatever the others hold.
//
// Request framing is strict: a Transfer-Encoding whose last coding is not
// chunked, one beside a Content-Length, or two Host fields get 400 and the
// connection is closed. Chunk extensions and trailers are bounded by
// kChunkMetadataLimit.
//
// An exception escaping a handler or middleware is caught: the request gets
// 500, one line "handler failed: <what>" is reported, and serving goes on.
// Every step of a connection on the I/O thread is guarded the same way: what
// it throws is reported as "connection failed: <what>", and the request gets
// 500 on a connection then closed (or the connection is closed at once when
// a reply is already on its way).
//
// TLS: with ServerOptions::tls set every connection must complete a TLS 1.2
// (ECDHE with AEAD ciphers only) or 1.3 handshake within the header limit
// before its first request; a client that fails it (plain HTTP to the port,
// an unknown version, a refused suite) is closed without a reply. Every other
// bound applies unchanged.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/tls_context.h"
#include "platform/http/types.h"
#include "platform/result.h"

namespace zandrel::http {

// One reply the server is about to write, for request metrics and the
// access log. The views are valid during the call only.
struct Completion {
  int route = -1;           // Request::route; -1 when no route matched or no header came
  std::string_view method;  // the request's method; empty when its header could not be read
  int status = 0;
  std::chrono::steady_clock::duration elapsed{};  // from the request's first byte to its reply
                                                  // being ready to write
  std::string_view client;      // the peer's address (ClientAddress); empty when unknown
  std::string_view request_id;  // the X-Request-Id the reply carries
  std::uint64_t bytes = 0;      // the reply's bytes on the wire, status line to body end
  // The client certificate's subject (PeerSubject); empty when the listener
  // asks for none.
  std::string_view client_subject;
};

struct ServerOptions {
  // I/O threads, each with its own listener and connections; 0 takes the
  // default, one per core.
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  // Lanes.
  // Each lane's threads are started only on a server with a route on it.
  std::size_t workers = 32;  // kWorker threads (plain handlers that may block; the API server
                             // has no such route, so it starts none)
  std::size_t worker_queue =
      256;                   // admitted kWorker requests waiting beyond those running; past it 503
  std::size_t outbound = 4;  // kOutbound requests at once (threads of their own); past it the
                             // route's busy handler runs instead
  // Sizes.
  std::uint32_t header_limit = 64 * 1024;  // bytes of request line and header fields; past it 431
  std::uint64_t body_limit = kDefaultBodyLimit;   // body limit of a server built on a plain handler
                                                  // (a mux gives each route its own)
  std::uint64_t body_memory = 256 * 1024 * 1024;  // body bytes held by all connections together:
                                                  // the declared length is charged at the header,
                                                  // a chunked body as its bytes come (for those it
                                                  // has sent, in doubling steps where they fit),
                                                  // until the reply is written; a body that does
                                                  // not fit gets 503
  // Time limits; a connection that overruns one is closed.
  std::chrono::milliseconds header_timeout{10'000};  // the whole header, from the connection's
                                                     // start or the next request's first byte
  std::chrono::milliseconds body_timeout{30'000};    // each read of the body (reset on progress)
  std::chrono::milliseconds body_deadline{60'000};   // the whole body, from its admission
  std::chrono::milliseconds idle_timeout{60'000};    // keep-alive: a reply to the next first byte
  std::chrono::milliseconds write_timeout{30'000};   // writing one reply
  std::chrono::milliseconds linger{2'000};           // discarding input before a refusing close
  // Connections at once, further held below the descriptor limit
  // (RLIMIT_NOFILE) less kDescriptorReserve, read when Listen is called.
  std::size_t max_connections = 10'000;
  // Connections at once from one client address (IPv4-mapped IPv6 counts as
  // IPv4); past it a new connection from that address gets 503 and is
  // closed, whatever the other addresses hold.
  std::size_t max_connections_per_address = 256;
  // Writes the reply for a request the server refuses itself (400, 413, 431,
  // 500, 503). The default is WriteErrorReply (error_reply.h).
  std::function<void(ResponseWriter&, int status, std::string_view info)> error_reply;
  // Receives the lines the server prints ("handler failed: ..."); the
  // default writes them to standard output.
  std::function<void(std::string_view line)> report;
  // Called once per reply (the 100-continue interim answer excluded), on the
  // connection's I/O thread, just before the reply is written; must be quick,
  // never block, and with several I/O threads bear being called from them at
  // once. `report` and `error_reply` too are called from any of the server's
  // threads.
  std::function<void(const Completion&)> completed;
  // Set: HTTPS only. Null: plain HTTP.
  std::shared_ptr<const TlsContext> tls;
};

// Every reply carries an X-Request-Id field: the request's own when it sent a
// well-formed one (wire::WellFormedRequestId), else one the server makes
// (wire::NewRequestId).

// What a server holds at one instant; each value is read on its own.
struct ServerLoad {
  std::size_t connections = 0;   // client connections open, refused ones still closing included
  std::size_t in_flight = 0;     // requests from their header to their reply written
  std::size_t worker_queue = 0;  // admitted kWorker requests waiting for a worker thread
};

// Bytes of chunk extensions and trailer fields one chunked request may carry
// in all (extensions counted from their ';', a trailer field as
// "name: value\r\n"); past it the request gets 431 and the connection is
// closed. A chunk line or trailer section still arriving is held to it too,
// so no more than this (and one read) is ever buffered for them. The chunk
// lines a body has sent count towards ServerOptions::body_memory with it.
inline constexpr std::size_t kChunkMetadataLimit = 8 * 1024;

// Descriptors left for everything but client connections (database pool,
// log files, outbound posts, the listener).
inline constexpr std::size_t kDescriptorReserve = 128;

class Server {
 public:
  // Serves `mux`, which must outlive the server and hold every route by
  // now: the lanes its routes use are started here.
  explicit Server(const Mux& mux, ServerOptions options = {});
  // Serves every request with `handler` on the worker lane, bodies up to
  // options.body_limit.
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // stops and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address`: "host:port" with the host bracketed when
  // it contains a colon ("1.2.3.4:80", "[::1]:80", "[]:80" or ":80" for every
  // local address, an empty port for one the system picks). The failure's
  // text names the address and the cause ("listen tcp ...: bind: ...").
  Result<void> Listen(const std::string& address);
  // The port actually bound.
  unsigned short Port() const;
  // Serves until Stop() or the end of Drain(); blocks the calling thread,
  // which serves as the first I/O thread, the others being threads of the
  // server's own, joined before Run returns.
  void Run();
  // Starts serving on threads of the server's own and returns.
  void Start();
  // Ends serving at once, on every I/O thread: connections and running
  // handlers are abandoned.
  void Stop();
  // Ends serving gracefully; callable from any thread, returns at once. The
  // listeners are closed (new connections are refused), idle keep-alive
  // connections and connections that have sent nothing yet are closed, and
  // each request already received runs to its end and gets its reply, on a
  // connection closed after it. Run() returns once no connection is left, or
  // when `grace` has passed, whichever comes first. Reports "stopping: N
  // requests in flight" when it begins and one line when it ends, for the
  // whole server. Calls after the first do nothing.
  void Drain(std::chrono::milliseconds grace);
  // Callable from any thread.
  ServerLoad Load() const;
  // Gives the running server new limits from `options`, callable from any
  // thread: the time limits (but `linger`), max_connections,
  // max_connections_per_address, body_memory, outbound (at most the value the
  // server was made with: the lane's threads) and tls (null/set as at
  // construction). Each connection takes them for its next request (a
  // request already begun ends under the limits it began with); new
  // connections take them at once, over TLS with the new context, while the
  // connections already open keep the context of their handshake. Nothing is
  // closed. The other members of `options` are ignored.
  void SetLimits(const ServerOptions& options);

  struct Impl;  // the server library's state (server_impl.h), opaque outside the server's files

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zandrel::http
