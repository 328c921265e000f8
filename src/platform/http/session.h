#pragma once
// One client connection of a Server: Session<Stream>, over a plain or a TLS
// stream. Included only by server.cc, the one unit that instantiates it.
//
// Over 450 lines on purpose: the class is one state machine (handshake,
// header, admission, body, lane, reply, keep-alive or linger), whose steps
// hand the connection to each other through asynchronous calls and share
// its state; split across files it would be harder to follow, not easier.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/http/request_parser.h"
#include "platform/http/server_impl.h"
#include "platform/http/wire.h"
#include "platform/text.h"

namespace zandrel::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;

// Bytes asked of the stream per read (as the library's own reads do).
inline constexpr std::size_t kReadSize = 64 * 1024;

// The peer as Request::remote gives it: "host:port", "[addr]:port" for IPv6,
// an IPv4-mapped address as IPv4.
inline std::string Endpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.is_v6() && addr.to_v6().is_v4_mapped()
                         ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
                         : addr.to_string();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// What the server reports of an exception: one line of at most 256 bytes.
inline std::string ReportText(std::string_view what) {
  return text::Printable(what, text::kValueLimit, text::Cut::kQuiet);
}

// Writes the whole reply of `w` into `out` (replacing its contents) as the
// server sends it: by wire::WriteResponse, or, for a reply it leaves to the
// library (one that sets Connection or Transfer-Encoding itself, or more than
// 64 fields), by the library's serializer.
inline void ReplyBytes(std::string& out, const ResponseWriter& w, unsigned version, bool keep_alive,
                       bool head) {
  if (wire::WriteResponse(out, w, version, keep_alive, head, wire::HttpDate())) return;
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(w.Status()));
  for (const auto& [name, value] : w.Header().All()) res.insert(name, value);
  res.set(bhttp::field::date, wire::HttpDate());
  if (!w.Body().empty() && !w.Header().Has("Content-Type")) {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  res.content_length(w.Body().size());
  if (!head) res.body() = w.Body();
  res.keep_alive(keep_alive);
  std::ostringstream bytes;
  bytes << res;
  out = bytes.str();
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection over `Stream` (PlainStream or TlsStream). Lives as long as an
// asynchronous operation or a queued handler holds it. Everything but the
// handler itself runs on the I/O thread.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // `stream_args` make the stream: the socket, and for TLS the context.
  template <class... A>
  explicit Session(Server::Impl& server, A&&... stream_args)
      : stream_(std::forward<A>(stream_args)...), server_(server) {
    ++server_.live;
    beast::error_code ec;
    auto ep = Tcp().socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : Endpoint(ep);
    if (!ec) {
      client_ = ClientAddress(ep);
      client_text_ = client_->to_string();
    }
  }
  ~Session() {
    LeaveIdle();
    LeaveFresh();
    EndRequest();
    Release();
    if (client_ && !refusing_) server_.CountAddress(*client_, false);
    if (refusing_) --server_.refusing;
    --server_.live;
  }

  // The header limit runs from here and covers the TLS handshake; while no
  // byte of a request has come the connection counts as fresh, and a
  // graceful stop closes it.
  void Start() {
    if (client_) server_.CountAddress(*client_, true);
    server_.fresh.push_back(this);
    fresh_pos_ = std::prev(server_.fresh.end());
    Tcp().expires_after(server_.options.header_timeout);
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->Guard([&] {
                                  if (ec) {
                                    self->LeaveFresh();
                                    return self->Close();
                                  }
                                  self->AwaitFirstByte();
                                });
                              });
    } else {
      AwaitFirstByte();
    }
  }

  // Answers 503 and closes: the server is at its connection cap. A TLS
  // connection is closed at once: answering would cost a handshake.
  void StartRefused() {
    refusing_ = true;
    ++server_.refusing;
    if constexpr (kTls) {
      Close();
    } else {
      started_ = std::chrono::steady_clock::now();
      SendError(503, "Too many connections", Ending::kLinger);
    }
  }

  // Closes an idle keep-alive connection to make room for a new one.
  void Evict() override {
    LeaveIdle();
    LeaveFresh();
    Close();
  }

 private:
  enum class Ending { kKeepAlive, kClose, kLinger };

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  // The first byte of the first request; the header limit set by Start runs.
  void AwaitFirstByte() {
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->Guard([&] {
                                self->LeaveFresh();
                                if (ec) return self->Close();
                                self->buffer_.commit(n);
                                self->ReadHeader(false);
                              });
                            });
  }

  // ---- Reading the header.

  // After a reply on a kept-alive connection: the idle limit runs until the
  // next request's first byte, then the header limit.
  void AwaitNext() {
    if (server_.draining) return Close();
    if (buffer_.size() > 0) return ReadHeader();  // pipelined
    server_.idle.push_back(this);
    idle_pos_ = std::prev(server_.idle.end());
    Tcp().expires_after(server_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->Guard([&] {
                                self->LeaveIdle();
                                if (ec) return self->Close();
                                self->buffer_.commit(n);
                                self->ReadHeader();
                              });
                            });
  }

  // `restart_timer` false: the header limit set by Start still runs.
  void ReadHeader(bool restart_timer = true) {
    started_ = std::chrono::steady_clock::now();
    parser_.emplace();
    parser_->eager(false);  // stops at the header's end
    parser_->header_limit(server_.options.header_limit);
    parser_->body_limit(boost::none);  // the route's limit is set once it is admitted
    if (restart_timer) Tcp().expires_after(server_.options.header_timeout);
    ParseHeader();
  }

  void ParseHeader() {
    beast::error_code ec;
    Put(ec);
    if (ec != bhttp::error::need_more) return OnHeader(ec);
    ReadMore(&Session::HeaderRead);
  }

  void HeaderRead(beast::error_code ec) {
    if (ec) return OnHeader(ec);
    ParseHeader();
  }

  // ---- Feeding the parser. The session reads the bytes itself and hands
  // them to the parser (rather than through the library's read operations)
  // so that whatever the parser throws is caught by the step's Guard, and so
  // that what the parser leaves unconsumed can be bounded: while a body is
  // read that is only a chunk line or a trailer section still arriving.

  // Hands the buffered bytes to the parser; `ec` as its put, need_more when
  // nothing is buffered.
  void Put(beast::error_code& ec) {
    if (buffer_.size() == 0) {
      ec = bhttp::error::need_more;
      return;
    }
    buffer_.consume(parser_->put(buffer_.data(), ec));
  }

  // Reads more bytes into buffer_ under the timer already set, then runs
  // `next` with the read's error. The end of the stream goes to the parser
  // as the library's reads give it: end_of_stream before any byte of the
  // request, else whatever the parser makes of it.
  void ReadMore(void (Session::*next)(beast::error_code)) {
    stream_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, kReadSize)),
        [self = this->shared_from_this(), next](beast::error_code ec, std::size_t n) {
          self->Guard([&] {
            self->buffer_.commit(n);
            if (ec == asio::error::eof) {
              ec = {};
              if (self->parser_->got_some()) {
                self->parser_->put_eof(ec);
              } else {
                ec = bhttp::error::end_of_stream;
              }
            }
            ((*self).*next)(ec);
          });
        });
  }

  void OnHeader(beast::error_code ec) {
    Tcp().expires_never();
    if (ec) return Refuse(ec);
    ++server_.in_flight;
    counted_ = true;
    const auto& msg = parser_->get();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    keep_alive_ = msg.keep_alive();
    const bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    const Ending refused = has_body ? Ending::kLinger : Ending::kClose;

    request_ = std::make_shared<Request>();
    if (const auto id = msg.find("X-Request-Id");
        id != msg.end() && wire::WellFormedRequestId(id->value())) {
      request_id_ = std::string(id->value());
    }
    if (version_ == 11 && msg.find(bhttp::field::host) == msg.end()) {
      return SendError(400, "Missing Host header", refused);
    }
    // Where the body ends is in doubt: nothing after this header can be
    // trusted to start a request.
    if (!FramingAllowed(*parser_)) return SendError(400, "Bad request", Ending::kLinger);
    if (!BuildRequest(msg, *request_)) return SendError(400, "Bad request", refused);

    // Refused at the header (or failed there): a body it announced is never
    // read, so the connection cannot carry another request after it.
    ResponseWriter w;
    Admission admission;
    const bool admitted = Guarded(w, [&] { admission = server_.admit(w, *request_); });
    if (!admitted || !admission.handler) {
      return Send(w, has_body ? Ending::kLinger : Ending::kKeepAlive);
    }
    admission_ = admission;
    if (request_->content_length > 0 &&
        static_cast<std::uint64_t>(request_->content_length) > admission.body_limit) {
      return SendError(413, "Request body too large", Ending::kLinger);
    }
    const std::uint64_t charge = parser_->chunked()
                                     ? admission.body_limit + kChunkMetadataLimit
                                     : static_cast<std::uint64_t>(request_->content_length);
    if (charge > 0) {
      if (server_.body_held + charge > server_.options.body_memory) {
        return SendError(503, "Server busy", Ending::kLinger);
      }
      server_.body_held += charge;
      charged_ = charge;
    }
    parser_->body_limit(admission.body_limit);
    parser_->eager(true);  // a put takes every chunk buffered
    if (!has_body) return Dispatch();
    body_deadline_ = std::chrono::steady_clock::now() + server_.options.body_deadline;
    if (version_ == 11 && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      auto cont =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      Tcp().expires_after(server_.options.write_timeout);
      bhttp::async_write(
          stream_, *cont,
          [self = this->shared_from_this(), cont](beast::error_code ec, std::size_t) {
            self->Guard([&] {
              if (ec) return self->Close();
              self->ReadBody();
            });
          });
      return;
    }
    ReadBody();
  }

  bool BuildRequest(const bhttp::request<bhttp::string_body>& msg, Request& r) {
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.remote = remote_;
    for (const auto& f : msg) r.header.Add(f.name_string(), f.value());
    r.host = std::string(msg[bhttp::field::host]);
    if (!wire::SplitTarget(r)) return false;
    r.content_length =
        parser_->chunked() ? -1 : static_cast<std::int64_t>(parser_->content_length().value_or(0));
    return true;
  }

  // ---- Reading the body of an admitted request. The parser checks the
  // route's body limit on every put; each read is bounded by the body
  // timeout and the whole body by the body deadline.

  void ReadBody() {
    beast::error_code ec;
    Put(ec);
    if (ec && ec != bhttp::error::need_more) return Refuse(ec);
    if (parser_->is_done()) return OnBody();
    if (buffer_.size() > RequestParser::kPendingLimit) {
      return Refuse(bhttp::error::header_limit);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= body_deadline_) return Close();
    Tcp().expires_at(std::min(now + server_.options.body_timeout, body_deadline_));
    ReadMore(&Session::BodyRead);
  }

  void BodyRead(beast::error_code ec) {
    if (ec) return Refuse(ec);
    ReadBody();
  }

  void OnBody() {
    Tcp().expires_never();
    request_->body = std::move(parser_->get().body());
    Dispatch();
  }

  // ---- Running the handler on its lane.

  void Dispatch() {
    const Admission& a = admission_;
    switch (a.lane) {
      case Lane::kInline:
        return RunInline(*a.handler);
      case Lane::kWorker:
        if (server_.worker_jobs.fetch_add(1) >=
            server_.options.workers + server_.options.worker_queue) {
          --server_.worker_jobs;
          return SendError(503, "Server busy", Ending::kKeepAlive);
        }
        return RunOn(server_.workers, server_.worker_jobs, *a.handler);
      case Lane::kOutbound:
        if (server_.outbound_jobs.fetch_add(1) >= server_.options.outbound) {
          --server_.outbound_jobs;
          if (a.busy) return RunInline(*a.busy);
          return SendError(503, "Server busy", Ending::kKeepAlive);
        }
        return RunOn(server_.outbound, server_.outbound_jobs, *a.handler);
    }
  }

  void RunInline(const Handler& handler) {
    ResponseWriter w;
    Guarded(w, [&] { handler(w, *request_); });
    Send(w, Ending::kKeepAlive);
  }

  // Runs `handler` on `pool`; `jobs` was counted up for it and is counted
  // down when it returns. The reply goes back through the I/O thread.
  void RunOn(asio::thread_pool& pool, std::atomic<std::size_t>& jobs, const Handler& handler) {
    asio::post(pool, [self = this->shared_from_this(), &jobs, &handler] {
      bool counted = true;  // `jobs` still counts this request
      try {
        auto w = std::make_shared<ResponseWriter>();
        self->Guarded(*w, [&] { handler(*w, *self->request_); });
        --jobs;
        counted = false;
        asio::post(self->stream_.get_executor(),
                   [self, w] { self->Guard([&] { self->Send(*w, Ending::kKeepAlive); }); });
      } catch (const std::exception& e) {  // out of memory around the handler: the
        if (counted) --jobs;               // connection closes with the session
        self->server_.Report("handler failed: " + ReportText(e.what()));
      }
    });
  }

  // Runs `fn`; an exception escaping it replaces whatever it wrote to `w`
  // with a 500 reply and is reported. False when that happened.
  template <class Fn>
  bool Guarded(ResponseWriter& w, Fn&& fn) {
    std::string what;
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    w = ResponseWriter();
    server_.options.error_reply(w, 500, "Internal server error");
    server_.options.report("handler failed: " + ReportText(what));
    return false;
  }

  // Runs one step of the connection on the I/O thread: nothing it throws
  // escapes into the I/O loop (see Fail).
  template <class Fn>
  void Guard(Fn&& fn) noexcept {
    try {
      fn();
    } catch (const std::exception& e) {
      Fail(e.what());
    } catch (...) {
      Fail("unknown exception");
    }
  }

  // A step of the connection threw: one line "connection failed: <what>" is
  // reported, and the request gets 500 on a connection closed after it; when
  // a reply is already being written, or the 500 throws as well, the
  // connection is closed at once.
  void Fail(const char* what) noexcept {
    try {
      server_.Report("connection failed: " + ReportText(what));
    } catch (...) {
    }
    if (failed_ || writing_) return Close();
    failed_ = true;
    try {
      SendError(500, "Internal server error", Ending::kClose);
    } catch (const std::exception& e) {
      Fail(e.what());
    } catch (...) {
      Fail("unknown exception");
    }
  }

  // ---- Replies and endings.

  // A request the server cannot take: answer the limits, drop the rest.
  void Refuse(beast::error_code ec) {
    Tcp().expires_never();
    if (ec == bhttp::error::header_limit) {
      return SendError(431, "Request header fields too large", Ending::kLinger);
    }
    if (ec == bhttp::error::body_limit)
      return SendError(413, "Request body too large", Ending::kLinger);
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == beast::error::timeout || ec == ssl::error::stream_truncated) {
      return Close();
    }
    SendError(400, "Bad request", Ending::kLinger);
  }

  void SendError(int status, std::string_view info, Ending ending) {
    ResponseWriter w;
    server_.options.error_reply(w, status, info);
    Send(w, ending);
  }

  void Send(ResponseWriter& w, Ending ending) {
    writing_ = true;
    if ((!keep_alive_ || server_.draining) && ending == Ending::kKeepAlive) ending = Ending::kClose;
    const bool keep_alive = ending == Ending::kKeepAlive;
    if (request_id_.empty()) request_id_ = wire::NewRequestId();
    w.Header().Set("X-Request-Id", request_id_);
    // The reply's bytes go out of the session's own buffer in one write.
    ReplyBytes(out_, w, version_, keep_alive, head_);
    // Counted before the first byte leaves, so a client that has its reply
    // finds it counted.
    Completed(w.Status(), out_.size());
    Tcp().expires_after(server_.options.write_timeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this(), ending](beast::error_code ec, std::size_t) {
                        self->Guard([&] { self->Sent(ec, ending); });
                      });
  }

  // The reply is written (or failed): the request ends, and the connection
  // goes on as `ending` says.
  void Sent(beast::error_code ec, Ending ending) {
    writing_ = false;
    Tcp().expires_never();
    Release();
    EndRequest();
    request_.reset();
    request_id_.clear();
    if (ec) return Close();
    switch (ending) {
      case Ending::kKeepAlive:
        return AwaitNext();
      case Ending::kClose:
        return Close();
      case Ending::kLinger:
        return Linger();
    }
  }

  // Shuts the send side so the client reads the whole reply, then discards
  // what it still sends for at most `linger` before closing.
  void Linger() {
    beast::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    Tcp().expires_after(server_.options.linger);
    Discard();
  }

  void Discard() {
    stream_.async_read_some(asio::buffer(discard_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->Guard([&] {
                                if (ec) return self->Close();
                                self->Discard();
                              });
                            });
  }

  void Close() noexcept {
    beast::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().socket().close(ec);
  }

  void Completed(int status, std::size_t bytes) {
    if (!server_.options.completed) return;
    Completion c;
    if (request_) {
      c.route = request_->route;
      c.method = request_->method;
    }
    c.status = status;
    c.elapsed = std::chrono::steady_clock::now() - started_;
    c.client = client_text_;
    c.request_id = request_id_;
    c.bytes = bytes;
    server_.options.completed(c);
  }

  void LeaveIdle() {
    if (!idle_pos_) return;
    server_.idle.erase(*idle_pos_);
    idle_pos_.reset();
  }

  void LeaveFresh() {
    if (!fresh_pos_) return;
    server_.fresh.erase(*fresh_pos_);
    fresh_pos_.reset();
  }

  // The current request no longer counts as in flight (its reply is written,
  // or the session ends without one).
  void EndRequest() {
    if (!counted_) return;
    --server_.in_flight;
    counted_ = false;
  }

  // Gives back the body bytes charged for the current request (charged and
  // given back on the I/O thread; nothing is left to give back by the time a
  // session can end elsewhere).
  void Release() {
    if (charged_ == 0) return;
    server_.body_held -= charged_;
    charged_ = 0;
  }

  Stream stream_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Request> request_;  // the current request, from its header to its reply
  Admission admission_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = false;
  std::uint64_t charged_ = 0;  // bytes of server_.body_held this request holds
  std::optional<std::list<SessionBase*>::iterator> idle_pos_;   // set while in server_.idle
  std::optional<std::list<SessionBase*>::iterator> fresh_pos_;  // set while in server_.fresh
  bool counted_ = false;  // the current request is counted in server_.in_flight
  std::string remote_;
  std::string client_text_;  // client_ as text, for the access log
  std::string request_id_;   // the current request's; made at its reply when it sent none
  std::chrono::steady_clock::time_point started_;  // the current request's first byte
  std::array<char, 4096> discard_;
  std::string out_;                                      // the bytes of the reply being written
  std::chrono::steady_clock::time_point body_deadline_;  // the current body's end at the latest
  std::optional<asio::ip::address> client_;  // counted in server_.by_address unless refusing_
  bool refusing_ = false;                    // started by StartRefused
  bool writing_ = false;                     // a reply is being written
  bool failed_ = false;                      // a step threw; the 500 is on its way
};

}  // namespace zandrel::http::detail
