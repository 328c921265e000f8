#pragma once
// One client connection of a Server: Session<Stream>, over a plain or a TLS
// stream. Included only by server.cc, the one unit that instantiates it.
//
// A request's journey, accept to reply, file by file:
//  1. platform/http/server.cc: a shard's I/O thread accepts the connection
//     (Impl::Accept), takes it a serving place under the caps (Impl::Admit,
//     TakeSeat in server_impl.h) and makes its Session (Impl::Serve).
//  2. here: the TLS handshake, then the header, read into a ReadBuffer
//     (read_buffer.h) and parsed by H1Parser (h1_parser.cc) under the header
//     limit; the Request (types.h) is built from it, the target split by
//     wire.cc.
//  3. platform/http/router.cc: admission on the header, Mux::Admit: the
//     clean path, the route of main/routes.cc's table, the middleware
//     (midware/trace.cc, then the route's own: security/token.cc or
//     security/bearer.cc), or a reply without a handler (301, 404, 405, 401).
//  4. here: the body of an admitted request, under the route's limit and the
//     server's body memory (server_impl.h); then Dispatch to the route's
//     lane.
//  5. the handler: a coroutine on this I/O thread (function/*.cc for the
//     platform's routes, scim/*.cc for SCIM, roles/*.cc for the membership
//     rules both share); its statements are store/*.cc's, run on this
//     thread's pool (store/db.h, platform/mysql/async_pool.cc,
//     async_connection.cc); its blocking work goes to BlockingThreads
//     (platform/blocking_threads.h). A plain handler runs inline or on its
//     lane's threads. It writes its reply into a ResponseWriter (JSON
//     replies: services/replies.cc).
//  6. here: Send makes the reply's bytes (wire.cc), counts it (the
//     completed callback: main/request_metrics.cc, main/access_log.cc) and
//     writes it; then the connection waits for the next request, lingers or
//     closes. A failure anywhere on the way ends in Fail, below.
//
// Over 450 lines on purpose: the class is one state machine (handshake,
// header, admission, body, lane, reply, keep-alive or linger), whose steps
// hand the connection to each other through asynchronous calls and share
// its state; split across files it would be harder to follow, not easier.
//
// The session reads into a buffer of its own (ReadBuffer, which grows only as
// the bytes need) with read_some and hands the bytes to H1Parser. One timer
// per connection bounds every wait: each step moves the connection's deadline
// (a time stamp), and the timer, armed for the deadline it last saw, closes
// the connection once the deadline it finds on waking has passed, else waits
// again for the new one.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/http/h1_parser.h"
#include "platform/http/read_buffer.h"
#include "platform/http/server_impl.h"
#include "platform/http/tls_context_impl.h"
#include "platform/http/wire.h"
#include "platform/text.h"

namespace zandrel::http::detail {

namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The reply's information text for a request the parser refuses.
inline std::string_view RefusalText(int status) {
  switch (status) {
    case 431:
      return "Request header fields too large";
    case 413:
      return "Request body too large";
    case 501:
      return "Transfer coding not implemented";
    default:
      return "Bad request";
  }
}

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
  w.Header().ForEach(
      [&](std::string_view name, std::string_view value) { res.insert(name, value); });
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

using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;

// One connection over `Stream` (PlainStream or TlsStream). Lives as long as an
// asynchronous operation or a queued handler holds it. Everything but the
// handler itself runs on the I/O thread of its shard, the one that accepted
// it; the shard's lists are touched there only.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // `limits` are the server's when the connection came (for TLS they hold
  // the context of the stream); `stream_args` make the stream: the socket,
  // and for TLS that context.
  template <class... A>
  explicit Session(Server::Impl& server, Server::Impl::Shard& shard,
                   std::shared_ptr<const Server::Impl::Limits> limits, A&&... stream_args)
      : first_limits_(limits),
        limits_(std::move(limits)),
        stream_(std::forward<A>(stream_args)...),
        server_(server),
        shard_(shard),
        timer_(stream_.get_executor()),
        parser_(server.options.header_limit) {
    ++server_.live;
    error_code ec;
    auto ep = Tcp().remote_endpoint(ec);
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
    if (seat_) server_.FreeSeat(*seat_);
    if (refusing_) --server_.refusing;
    --server_.live;
  }

  // The header limit runs from here and covers the TLS handshake; while no
  // byte of a request has come the connection counts as fresh, and a
  // graceful stop closes it. The session holds `seat`, the serving place
  // Server::Impl::TakeSeat took for it, from here on.
  void Start(const asio::ip::address& seat) {
    seat_ = seat;  // first: given back by the destructor from here on
    shard_.fresh.push_back(this);
    fresh_pos_ = std::prev(shard_.fresh.end());
    StartTimer(Clock::now() + limits_->header_timeout);
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                self->Guard([&] {
                                  if (ec) {
                                    self->LeaveFresh();
                                    return self->Close();
                                  }
                                  self->TakeClientSubject();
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
      started_ = Clock::now();
      StartTimer(Clock::time_point::max());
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

  tcp::socket& Tcp() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // ---- The connection's deadline. Only OnTimer starts a wait, so one is
  // pending at a time; the wait holds the session weakly, so a session no
  // step holds any more ends (and its timer with it).

  void StartTimer(Clock::time_point deadline) {
    deadline_ = deadline;
    timer_.expires_at(deadline_);
    Wait();
  }

  void Wait() {
    timer_.async_wait([weak = this->weak_from_this()](error_code) {
      if (auto self = weak.lock()) self->OnTimer();
    });
  }

  void OnTimer() noexcept {
    if (closed_) return;
    if (deadline_ <= Clock::now()) return Close();
    try {
      timer_.expires_at(deadline_);
      Wait();
    } catch (...) {
      Close();  // no timer, no bound: the connection cannot go on
    }
  }

  // Moves the deadline; a later one costs nothing, an earlier one wakes the
  // timer (whose wait ends at once and waits again for it).
  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < timer_.expiry()) timer_.expires_at(deadline);
  }
  void SetDeadlineAfter(std::chrono::milliseconds d) { SetDeadline(Clock::now() + d); }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  // After the handshake: the subject of the client's certificate, which a
  // listener that requires one has verified by now.
  void TakeClientSubject() {
    if constexpr (kTls) client_subject_ = PeerSubject(stream_.native_handle());
  }

  // The first byte of the first request; the header limit set by Start runs.
  void AwaitFirstByte() {
    stream_.async_read_some(buffer_.Prepare(),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              self->Guard([&] {
                                self->LeaveFresh();
                                if (ec) return self->Close();
                                self->buffer_.Commit(n);
                                self->ReadHeader(false);
                              });
                            });
  }

  // ---- Reading the header.

  // After a reply on a kept-alive connection: the idle limit runs until the
  // next request's first byte, then the header limit.
  void AwaitNext() {
    if (shard_.draining) return Close();
    limits_ = server_.limits.Load();  // the next request runs under the limits in force now
    if (buffer_.Size() > 0) return ReadHeader();  // pipelined
    buffer_.Release();                            // a grown buffer is not kept between requests
    shard_.idle.push_back(this);
    idle_pos_ = std::prev(shard_.idle.end());
    SetDeadlineAfter(limits_->idle_timeout);
    stream_.async_read_some(buffer_.Prepare(),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              self->Guard([&] {
                                self->LeaveIdle();
                                if (ec) return self->Close();
                                self->buffer_.Commit(n);
                                self->ReadHeader();
                              });
                            });
  }

  // `restart_timer` false: the header limit set by Start still runs.
  void ReadHeader(bool restart_timer = true) {
    started_ = Clock::now();
    parser_.Reset();  // no body limit until the route's is known
    if (restart_timer) SetDeadline(started_ + limits_->header_timeout);
    ParseHeader();
  }

  void ParseHeader() {
    const auto [step, consumed] = parser_.Parse(buffer_.Data());
    switch (step) {
      case H1Parser::Step::kHeader:
        return OnHeader(consumed);
      case H1Parser::Step::kFault:
        return Refuse(parser_.Status());
      default:
        return ReadMore(&Session::ParseHeader);
    }
  }

  // Reads more bytes into buffer_ under the deadline already set, then runs
  // `next`. The end of the stream before any byte of a request ends the
  // connection; inside a request it is answered 400, as a request cut short.
  void ReadMore(void (Session::*next)()) {
    stream_.async_read_some(buffer_.Prepare(),
                            [self = this->shared_from_this(), next](error_code ec, std::size_t n) {
                              self->Guard([&] {
                                self->buffer_.Commit(n);
                                if (ec == asio::error::eof && self->parser_.Started())
                                  return self->Refuse(400);
                                if (ec) return self->Close();
                                ((*self).*next)();
                              });
                            });
  }

  // The header is complete: its `consumed` bytes are still in buffer_ (the
  // parser's views point there) until the request is built.
  void OnHeader(std::size_t consumed) {
    ClearDeadline();
    ++server_.in_flight;
    counted_ = true;
    version_ = parser_.Version();
    head_ = parser_.Method() == "HEAD";
    keep_alive_ = parser_.KeepAlive();
    const bool has_body = parser_.HasBody();
    const Ending refused = has_body ? Ending::kLinger : Ending::kClose;

    request_ = std::make_shared<Request>();
    TakeRequestId();
    const bool missing_host = version_ == 11 && !parser_.Has("Host");
    const bool built = !missing_host && BuildRequest(*request_);
    buffer_.Consume(consumed);
    if (missing_host) return SendError(400, "Missing Host header", refused);
    if (!built) return SendError(400, "Bad request", refused);
    // Past what Request::content_length holds: past every body limit.
    if (parser_.ContentLength() > std::numeric_limits<std::int64_t>::max()) {
      return SendError(413, "Request body too large", Ending::kLinger);
    }

    // Refused at the header (or failed there): a body it announced is never
    // read, so the connection cannot carry another request after it.
    ResponseWriter w;
    Admission admission;
    const bool admitted = Guarded(w, [&] { admission = server_.admit(w, *request_); });
    if (!admitted || !admission.Admitted()) {
      return Send(w, has_body ? Ending::kLinger : Ending::kKeepAlive);
    }
    admission_ = admission;
    if (request_->content_length > 0 &&
        static_cast<std::uint64_t>(request_->content_length) > admission.body_limit) {
      return SendError(413, "Request body too large", Ending::kLinger);
    }
    // A declared length is charged whole here; a chunked body as it comes
    // (ChargeChunked).
    if (request_->content_length > 0) {
      const auto length = static_cast<std::uint64_t>(request_->content_length);
      if (!server_.ChargeBody(length)) return SendError(503, "Server busy", Ending::kLinger);
      charged_ = length;
    }
    parser_.SetBodyLimit(admission.body_limit);
    if (!has_body) return Dispatch();
    body_deadline_ = Clock::now() + limits_->body_deadline;
    if (version_ == 11 && SameFieldName(request_->header.Get("Expect"), "100-continue")) {
      SetDeadlineAfter(limits_->write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                          self->Guard([&] {
                            if (ec) return self->Close();
                            self->ReadBody();
                          });
                        });
      return;
    }
    ReadBody();
  }

  // The client's X-Request-Id when it sent a well-formed one, from the
  // header the parser holds (also when it refused the header's framing).
  void TakeRequestId() {
    const std::string_view id = parser_.Find("X-Request-Id");
    if (wire::WellFormedRequestId(id)) request_id_ = std::string(id);
  }

  bool BuildRequest(Request& r) {
    r.method = std::string(parser_.Method());
    r.target = std::string(parser_.Target());
    r.proto = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.remote = remote_;
    r.client_subject = client_subject_;
    std::size_t bytes = 0;
    for (const auto& f : parser_.Fields()) bytes += f.name.size() + f.value.size();
    r.header.Reserve(parser_.Fields().size(), bytes);
    for (const auto& f : parser_.Fields()) r.header.Add(f.name, f.value);
    r.host = std::string(parser_.Find("Host"));
    if (!wire::SplitTarget(r)) return false;
    r.content_length = parser_.Chunked() ? -1 : static_cast<std::int64_t>(parser_.ContentLength());
    return true;
  }

  // ---- Reading the body of an admitted request. The parser checks the
  // route's body limit and the chunk metadata as the bytes come; each read
  // is bounded by the body timeout and the whole body by the body deadline.

  void ReadBody() {
    if (parser_.Chunked() && !ChargeChunked()) {
      return SendError(503, "Server busy", Ending::kLinger);
    }
    const auto [step, consumed] = parser_.Parse(buffer_.Data());
    buffer_.Consume(consumed);
    if (step == H1Parser::Step::kFault) return Refuse(parser_.Status());
    if (step == H1Parser::Step::kComplete) return OnBody();
    const auto now = Clock::now();
    if (now >= body_deadline_) return Close();
    SetDeadline(std::min(now + limits_->body_timeout, body_deadline_));
    ReadMore(&Session::ReadBody);
  }

  // Charges a chunked body, before each parse, for what the parse may leave
  // it holding: its bytes so far and every byte buffered (the bytes sent,
  // chunk lines included), within the route's limit. The charge grows by
  // doubling, or by what is free when that is less, and never by less than
  // the bytes sent; the body's memory is made exactly the charge, so its
  // appends never reallocate past it. False when the bytes sent do not fit
  // beside the bodies held.
  bool ChargeChunked() {
    std::string& body = parser_.Body();
    const std::uint64_t limit = admission_.body_limit;
    const std::uint64_t need = std::min<std::uint64_t>(limit, body.size() + buffer_.Size());
    if (need <= charged_) return true;
    const std::uint64_t doubled = charged_ + std::min(charged_, limit - charged_);
    const std::uint64_t more =
        server_.ChargeBodyUpTo(std::max(need, doubled) - charged_, need - charged_);
    if (more == 0) return false;
    charged_ += more;
    std::string grown;
    grown.reserve(static_cast<std::size_t>(charged_));
    grown.append(body);
    body.swap(grown);
    return true;
  }

  void OnBody() {
    ClearDeadline();
    request_->body = std::move(parser_.Body());
    Dispatch();
  }

  // ---- Running the handler on its lane.

  void Dispatch() {
    const Admission& a = admission_;
    if (const auto* async = std::get_if<const AsyncHandler*>(&a.run)) {
      // RunAsync catches what the handler throws; what escapes it (out of
      // memory) is a failed step.
      asio::co_spawn(stream_.get_executor(), RunAsync(this->shared_from_this(), *async),
                     [self = this->shared_from_this()](std::exception_ptr e) {
                       if (e) self->Fail(Stage::kStep, e);
                     });
      return;
    }
    const Handler& handler = *std::get<const Handler*>(a.run);
    switch (a.lane) {
      case Lane::kInline:
      case Lane::kAsync:  // a plain handler on the coroutines' lane: on the I/O thread too
        return RunInline(handler);
      case Lane::kWorker:
        if (server_.worker_jobs.fetch_add(1) >=
            server_.options.workers + server_.options.worker_queue) {
          --server_.worker_jobs;
          return SendError(503, "Server busy", Ending::kKeepAlive);
        }
        return RunOn(*server_.workers, server_.worker_jobs, handler);
      case Lane::kOutbound:
        if (server_.outbound_jobs.fetch_add(1) >= limits_->outbound) {
          --server_.outbound_jobs;
          if (a.busy) return RunInline(*a.busy);
          return SendError(503, "Server busy", Ending::kKeepAlive);
        }
        return RunOn(*server_.outbound, server_.outbound_jobs, handler);
    }
  }

  void RunInline(const Handler& handler) {
    ResponseWriter w;
    Guarded(w, [&] { handler(w, *request_); });
    Send(w, Ending::kKeepAlive);
  }

  // Runs `handler` on `pool`; `jobs` was counted up for it and is counted
  // down when it returns. The reply goes back through the I/O thread, and so
  // does a failure around the handler (out of memory): Fail answers it there.
  void RunOn(asio::thread_pool& pool, std::atomic<std::size_t>& jobs, const Handler& handler) {
    asio::post(pool, [self = this->shared_from_this(), &jobs, &handler] {
      std::shared_ptr<ResponseWriter> w;
      const std::exception_ptr failure = Catch([&] {
        struct Done {  // `jobs` counts the request until the handler has returned
          std::atomic<std::size_t>& jobs;
          ~Done() { --jobs; }
        } done{jobs};
        w = std::make_shared<ResponseWriter>();
        self->Guarded(*w, [&] { handler(*w, *self->request_); });
      });
      const auto executor = self->stream_.get_executor();
      const std::exception_ptr lost = Catch([&] {
        if (failure) {
          asio::post(executor, [self, failure] { self->Fail(Stage::kStep, failure); });
        } else {
          asio::post(executor,
                     [self, w] { self->Guard([&] { self->Send(*w, Ending::kKeepAlive); }); });
        }
      });
      // Not even the way back: reported here, and the connection closes with
      // the session.
      if (lost) {
        (void)Catch(
            [&] { self->server_.Report("connection failed: " + ReportText(text::WhatOf(lost))); });
      }
    });
  }

  // Runs the coroutine `handler` on this connection's I/O thread and sends
  // its reply when it ends; what it throws is a handler's failure (Fail).
  static asio::awaitable<void> RunAsync(std::shared_ptr<Session> self,
                                        const AsyncHandler* handler) {
    ResponseWriter w;
    std::exception_ptr failure;
    try {
      co_await (*handler)(w, *self->request_);
    } catch (...) {
      failure = std::current_exception();
    }
    self->Guard([&] {
      if (failure) self->Fail(Stage::kHandler, failure, &w);
      self->Send(w, Ending::kKeepAlive);
    });
  }

  // ---- The one failure path. What a handler, a middleware or a step of the
  // connection throws is caught where it ran (Catch, or RunAsync's own catch
  // around the coroutine) and handed to Fail, which reports it once and
  // decides the reply. Nothing escapes into the I/O loop or a lane's thread.

  enum class Stage {
    kHandler,  // a handler or a middleware, writing a reply of its own
    kStep,     // a step of the connection on its I/O thread
  };

  // Runs `fn`; what it threw, or null.
  template <class Fn>
  static std::exception_ptr Catch(Fn&& fn) noexcept {
    try {
      fn();
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  }

  // Runs one step of the connection on the I/O thread.
  template <class Fn>
  void Guard(Fn&& fn) noexcept {
    if (const std::exception_ptr e = Catch(fn)) Fail(Stage::kStep, e);
  }

  // Runs a handler or the admission, which write their reply into `w`; false
  // when it threw (`w` then holds the 500).
  template <class Fn>
  bool Guarded(ResponseWriter& w, Fn&& fn) {
    const std::exception_ptr e = Catch(fn);
    if (e) Fail(Stage::kHandler, e, &w);
    return !e;
  }

  // Reports `e` once, as "handler failed: <what>" or "connection failed:
  // <what>", and answers:
  //  - kHandler: `w` becomes the 500 reply, sent as the handler's would have
  //    been; the connection goes on. Making the 500 may throw: that is the
  //    failure of the step that ran the handler.
  //  - kStep: the request gets 500 on a connection closed after it; when a
  //    reply is already being written, or the 500 fails as well, the
  //    connection closes at once.
  void Fail(Stage stage, const std::exception_ptr& e, ResponseWriter* w = nullptr) {
    const std::exception_ptr unreported = Catch([&] {
      server_.Report((stage == Stage::kHandler ? "handler failed: " : "connection failed: ") +
                     ReportText(text::WhatOf(e)));
    });
    (void)unreported;  // no memory for the line: the reply still goes
    if (stage == Stage::kHandler) {
      *w = ResponseWriter();
      return server_.options.error_reply(*w, 500, "Internal server error");
    }
    if (failed_ || writing_) return Close();
    failed_ = true;
    if (const std::exception_ptr again =
            Catch([&] { SendError(500, "Internal server error", Ending::kClose); })) {
      Fail(Stage::kStep, again);
    }
  }

  // ---- Replies and endings.

  // A request the parser refused (or cut short): answered with `status`,
  // and the connection closed after it, with what it still sends discarded.
  void Refuse(int status) {
    ClearDeadline();
    if (!request_) TakeRequestId();  // the header was read when its framing was refused
    SendError(status, RefusalText(status), Ending::kLinger);
  }

  void SendError(int status, std::string_view info, Ending ending) {
    ResponseWriter w;
    server_.options.error_reply(w, status, info);
    Send(w, ending);
  }

  void Send(ResponseWriter& w, Ending ending) {
    writing_ = true;
    if ((!keep_alive_ || shard_.draining) && ending == Ending::kKeepAlive) ending = Ending::kClose;
    const bool keep_alive = ending == Ending::kKeepAlive;
    if (request_id_.empty()) request_id_ = wire::NewRequestId();
    w.Header().Set("X-Request-Id", request_id_);
    // The reply's bytes go out of the session's own buffer in one write.
    ReplyBytes(out_, w, version_, keep_alive, head_);
    // Counted before the first byte leaves, so a client that has its reply
    // finds it counted.
    Completed(w.Status(), out_.size());
    // The request and its body are done with once the reply is made: their
    // memory is given back before the first byte leaves too, so a client
    // that has its reply finds it released.
    request_.reset();
    Release();
    SetDeadlineAfter(limits_->write_timeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this(), ending](error_code ec, std::size_t) {
                        self->Guard([&] { self->Sent(ec, ending); });
                      });
  }

  // The reply is written (or failed): the request ends, and the connection
  // goes on as `ending` says.
  void Sent(error_code ec, Ending ending) {
    writing_ = false;
    ClearDeadline();
    EndRequest();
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
    error_code ec;
    Tcp().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    SetDeadlineAfter(server_.options.linger);
    Discard();
  }

  // Reads into buffer_, no longer needed for a request, and drops the bytes.
  void Discard() {
    buffer_.Consume(buffer_.Size());
    stream_.async_read_some(buffer_.Prepare(),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              self->Guard([&] {
                                self->buffer_.Commit(n);
                                if (ec) return self->Close();
                                self->Discard();
                              });
                            });
  }

  void Close() noexcept {
    closed_ = true;
    error_code ec;
    Tcp().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().close(ec);
    timer_.cancel();
  }

  void Completed(int status, std::size_t bytes) {
    if (!server_.options.completed) return;
    Completion c;
    if (request_) {
      c.route = request_->route;
      c.method = request_->method;
    }
    c.status = status;
    c.elapsed = Clock::now() - started_;
    c.client = client_text_;
    c.request_id = request_id_;
    c.client_subject = client_subject_;
    c.bytes = bytes;
    server_.options.completed(c);
  }

  void LeaveIdle() {
    if (!idle_pos_) return;
    shard_.idle.erase(*idle_pos_);
    idle_pos_.reset();
  }

  void LeaveFresh() {
    if (!fresh_pos_) return;
    shard_.fresh.erase(*fresh_pos_);
    fresh_pos_.reset();
  }

  // The current request no longer counts as in flight (its reply is written,
  // or the session ends without one).
  void EndRequest() {
    if (!counted_) return;
    --server_.in_flight;
    counted_ = false;
  }

  // Gives back the body bytes charged for the current request.
  void Release() {
    if (charged_ == 0) return;
    server_.ReleaseBody(charged_);
    charged_ = 0;
  }

  // Declared before the stream: the TLS context it uses lives as long.
  const std::shared_ptr<const Server::Impl::Limits> first_limits_;
  // The time limits and caps of the current request (of the next one while
  // idle): a reload changes them for later requests only.
  std::shared_ptr<const Server::Impl::Limits> limits_;
  Stream stream_;
  Server::Impl& server_;
  Server::Impl::Shard& shard_;  // whose thread serves this connection
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // the connection closes past it
  bool closed_ = false;
  ReadBuffer buffer_;
  H1Parser parser_;
  std::shared_ptr<Request> request_;  // the current request, from its header to its reply
  Admission admission_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = false;
  std::uint64_t charged_ = 0;  // bytes of server_.body_held this request holds
  std::optional<std::list<SessionBase*>::iterator> idle_pos_;   // set while in shard_.idle
  std::optional<std::list<SessionBase*>::iterator> fresh_pos_;  // set while in shard_.fresh
  bool counted_ = false;  // the current request is counted in server_.in_flight
  std::string remote_;
  std::string client_text_;          // client_ as text, for the access log
  std::string client_subject_;       // the client certificate's subject (TLS); empty without one
  std::string request_id_;           // the current request's; made at its reply when it sent none
  Clock::time_point started_;        // the current request's first byte
  std::string out_;                  // the bytes of the reply being written
  Clock::time_point body_deadline_;  // the current body's end at the latest
  std::optional<asio::ip::address> client_;
  std::optional<asio::ip::address> seat_;  // the serving place held (Start), counted under it
  bool refusing_ = false;                  // started by StartRefused
  bool writing_ = false;                   // a reply is being written
  bool failed_ = false;                    // a step threw; the 500 is on its way
};

}  // namespace zandrel::http::detail
