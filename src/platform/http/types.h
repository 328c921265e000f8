#pragma once
// What handlers see of HTTP: a request, a response writer, a handler and a
// middleware. The server library's own types stay in server.cc.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // First value of `name`, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every earlier value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;     // request target exactly as received
  std::string path;       // percent-decoded path
  std::string raw_query;  // after "?", not decoded
  std::string proto;      // "HTTP/1.1"
  std::string host;       // Host header, or the host of an absolute target
  std::string remote;     // peer as host:port ("[::1]:5000" for IPv6)
  std::int64_t content_length = 0;  // declared body length; -1 when chunked
  Headers header;
  std::string body;
  std::vector<std::pair<std::string, std::string>> vars;  // route variables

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
using Middleware = std::function<Handler(Handler)>;

// The client address of a peer: the text of "host:port" before its first
// colon (the dotted address of an IPv4 peer); for an IPv6 peer written
// "[addr]:port" the address without brackets and port.
std::string ClientAddress(std::string_view remote);

}  // namespace zandrel::http
