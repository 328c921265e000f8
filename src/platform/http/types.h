#pragma once
// What handlers see of HTTP: a request, a response writer, a handler and a
// middleware. The server library's own types stay in the server's files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/task.h"

namespace zandrel::http {

// The Content-Type of every JSON reply.
inline constexpr std::string_view kJsonContentType = "application/json;charset=UTF-8";

// True when two field names are equal without regard to ASCII case.
bool SameFieldName(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare without regard to case. The
// names and values share one buffer, so a request's fields cost one
// allocation (Reserve), not one per field. A view that Get returns is valid
// until the next change.
class Headers {
 public:
  // First value of `name`, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every earlier value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Room for `fields` fields of `bytes` of names and values in all.
  void Reserve(std::size_t fields, std::size_t bytes) {
    fields_.reserve(fields);
    text_.reserve(bytes);
  }

  std::size_t Size() const { return fields_.size(); }
  std::string_view Name(std::size_t i) const { return Slice(fields_[i].name); }
  std::string_view Value(std::size_t i) const { return Slice(fields_[i].value); }
  // Calls fn(name, value) for each field, in order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const Field& f : fields_) fn(Slice(f.name), Slice(f.value));
  }

 private:
  struct Span {
    std::uint32_t at = 0, size = 0;
  };
  struct Field {
    Span name, value;
  };
  std::string_view Slice(Span s) const { return std::string_view(text_).substr(s.at, s.size); }
  Span Append(std::string_view bytes);

  std::string text_;  // every name and value, one after another
  std::vector<Field> fields_;
};

struct Request {
  std::string method;
  std::string target;               // request target exactly as received
  std::string path;                 // percent-decoded path
  std::string raw_query;            // after "?", not decoded
  std::string proto;                // "HTTP/1.1"
  std::string host;                 // Host header, or the host of an absolute target
  std::string remote;               // peer as host:port ("[::1]:5000" for IPv6)
  std::string client_subject;       // the client certificate's subject (RFC 2253), on a
                                    // listener that requires one; else empty
  std::int64_t content_length = 0;  // declared body length; -1 when chunked
  Headers header;
  std::string body;
  std::vector<std::pair<std::string, std::string>> vars;  // route variables
  bool admitted = false;  // set by the router's admission step, past every middleware
  int route = -1;         // the mux's index of the route that matched method and path (admitted or
                          // refused by its middleware); -1 when none did

  // Value of the route variable `name`, or empty text.
  std::string_view Var(std::string_view name) const;
};

// Collects one reply; the server sends it when the handler has returned.
class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  // Sets the status; only the first call counts.
  void WriteHeader(int status);
  // Appends to the body; sets status 200 when none was set.
  void Write(std::string_view bytes);

  int Status() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  const Headers& Header() const { return header_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A handler that waits for the database or another lane: a coroutine on the
// I/O thread of the request's connection (Lane::kAsync). The request and the
// writer stay valid until it ends; the reply is sent when it has ended.
using AsyncHandler = std::function<Task<void>(ResponseWriter&, Request&)>;

// A middleware wraps a handler. Middleware run at admission, when the request
// header has arrived and before any of its body is read: `r.body` is still
// empty and `r.content_length` tells what is announced. A middleware decides
// on the header alone; it either calls `next` (the request is admitted, and
// its body is read and its handler run afterwards, on the route's lane) or
// writes a reply and returns without calling it (the request is refused with
// that reply and its body is never read). Anything a middleware does after
// `next` returns also happens before the body is read.
using Middleware = std::function<Handler(Handler)>;

// Where a route's handler runs.
enum class Lane {
  kInline,    // on the server's I/O thread; only for tiny handlers that never block
  kAsync,     // an AsyncHandler, a coroutine on the connection's I/O thread; it must never
              // block the thread (blocking work goes to BlockingThreads)
  kWorker,    // on the worker threads: a plain handler that may block (the management
              // server's scrape; no API route); refused with 503 when its queue is full
  kOutbound,  // on a small executor of its own (calls to other services); when all its
              // slots are taken the route's busy handler runs inline instead of queueing
};

// What the server needs to know of a matched route once it is admitted.
// Pointers refer into the route table, which outlives the server.
struct Admission {
  // What runs the request: a plain handler on the route's lane, or a
  // coroutine (Lane::kAsync). Neither: refused, the writer holds the whole
  // reply.
  std::variant<std::monostate, const Handler*, const AsyncHandler*> run;
  Lane lane = Lane::kWorker;
  std::uint64_t body_limit = 0;   // bytes of request body the route accepts
  const Handler* busy = nullptr;  // kOutbound: runs inline when the lane is full

  bool Admitted() const { return !std::holds_alternative<std::monostate>(run); }
};

// The client address of a peer: the text of "host:port" before its first
// colon (the dotted address of an IPv4 peer); for an IPv6 peer written
// "[addr]:port" the address without brackets and port.
std::string ClientAddress(std::string_view remote);

}  // namespace zandrel::http
