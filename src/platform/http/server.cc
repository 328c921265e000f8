#include "platform/http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/http/request_parser.h"
#include "platform/http/wire.h"

namespace zandrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Connections over the cap that still get their 503 before being closed;
// past these a new connection is closed at once.
constexpr std::size_t kRefusalSlack = 64;

// Bytes asked of the stream per read (as the library's own reads do).
constexpr std::size_t kReadSize = 64 * 1024;

// TLS 1.2 suites offered: ECDHE key exchange (forward secrecy) with AEAD
// ciphers only. TLS 1.3 suites are the library's own (all of them AEAD).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The address a client's connections are counted under: an IPv4-mapped IPv6
// address as its IPv4 address.
asio::ip::address ClientAddress(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

std::string Endpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.is_v6() && addr.to_v6().is_v4_mapped()
                         ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
                         : addr.to_string();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

void DefaultErrorReply(ResponseWriter& w, int status, std::string_view info) {
  w.Header().Set("Content-Type", "application/json;charset=UTF-8");
  w.WriteHeader(status);
  w.Write(ErrorBody(info));
}

void DefaultReport(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);  // one call: lines do not interleave
  std::fflush(stdout);
}

// What the server's lists and its graceful stop need of a connection,
// whatever its stream.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection (it takes itself off the server's lists).
  virtual void Evict() = 0;
};

std::string OpenSslError(unsigned long code) {
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

struct TlsContext::Impl {
  ssl::context context{ssl::context::tls_server};
};

TlsContext::TlsContext() : impl_(std::make_unique<Impl>()) {}
TlsContext::~TlsContext() = default;

std::shared_ptr<TlsContext> TlsContext::Load(const std::string& cert_file,
                                             const std::string& key_file, std::string& error) {
  std::shared_ptr<TlsContext> tls(new TlsContext());
  SSL_CTX* ctx = tls->impl_->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    error = "TLS 1.2 cipher list: " + OpenSslError(ERR_get_error());
    return nullptr;
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Reading each file first tells an unreadable file from one that does not
  // parse.
  for (const std::string* file : {&cert_file, &key_file}) {
    if (FILE* f = std::fopen(file->c_str(), "rb")) {
      std::fclose(f);
    } else {
      error = "open " + *file + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    error = "certificate " + cert_file + ": " + OpenSslError(ERR_get_error());
    return nullptr;
  }
  ERR_clear_error();
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    const unsigned long code = ERR_peek_last_error();
    error = ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH
                ? "key " + key_file + " does not belong to the certificate " + cert_file
                : "key " + key_file + ": " + OpenSslError(code);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "key " + key_file + " does not belong to the certificate " + cert_file;
    return nullptr;
  }
  ERR_clear_error();
  return tls;
}

// State shared by every connection. The counters and lists are touched only
// on the I/O thread except where marked atomic (the lane counts, released by
// the lane's own threads, and the live count, released wherever the last
// reference to a session drops).
struct Server::Impl {
  ServerOptions options;
  Handler plain;  // the handler of a server built on one, else empty
  std::function<Admission(ResponseWriter&, Request&)> admit;

  std::atomic<std::size_t> live{0};       // sessions, refusing ones included
  std::atomic<std::size_t> refusing{0};   // sessions answering 503 before they close
  std::size_t cap = 0;                    // wire::ConnectionCap at Listen
  std::list<SessionBase*> idle;           // keep-alive sessions awaiting a request, oldest first
  std::list<SessionBase*> fresh;          // new sessions awaiting their first byte (and, over TLS,
                                          // their handshake)
  std::atomic<std::size_t> in_flight{0};  // requests from their header to their reply written
  bool draining = false;                  // Drain has begun: no new requests are awaited
  std::uint64_t body_held = 0;            // bytes charged for bodies being read or served
  std::atomic<std::size_t> worker_jobs{0};    // kWorker requests queued or running
  std::atomic<std::size_t> outbound_jobs{0};  // kOutbound requests running
  // Serving sessions per client address (refusing ones are not counted).
  // Counted down wherever a session's last reference drops, hence the lock.
  std::mutex by_address_mutex;
  std::map<asio::ip::address, std::size_t> by_address;

  // Declared after the state above: destroying the context destroys pending
  // handlers, and with them sessions that still reach that state.
  asio::io_context io{1};
  asio::thread_pool workers;
  asio::thread_pool outbound;
  tcp::acceptor acceptor{io};
  asio::steady_timer drain_timer{io};
  std::thread runner;
  std::atomic<bool> stopped{false};

  explicit Impl(ServerOptions o)
      : options(WithDefaults(std::move(o))), workers(options.workers), outbound(options.outbound) {
    cap = options.max_connections;
  }

  static ServerOptions WithDefaults(ServerOptions o) {
    if (!o.error_reply) o.error_reply = DefaultErrorReply;
    if (!o.report) o.report = DefaultReport;
    o.workers = std::max<std::size_t>(o.workers, 1);  // each lane needs a thread to make progress
    o.outbound = std::max<std::size_t>(o.outbound, 1);
    o.max_connections_per_address = std::max<std::size_t>(o.max_connections_per_address, 1);
    return o;
  }

  // Sessions of `addr` at present.
  std::size_t FromAddress(const asio::ip::address& addr) {
    std::lock_guard lock(by_address_mutex);
    auto it = by_address.find(addr);
    return it == by_address.end() ? 0 : it->second;
  }
  void CountAddress(const asio::ip::address& addr, bool up) {
    std::lock_guard lock(by_address_mutex);
    if (up) {
      ++by_address[addr];
    } else if (auto it = by_address.find(addr); it != by_address.end() && --it->second == 0) {
      by_address.erase(it);
    }
  }
  // Reports a line; a reporter that throws loses the line, nothing more.
  void Report(const std::string& line) noexcept {
    try {
      options.report(line);
    } catch (...) {
    }
  }

  void Accept();
  // Serves an accepted connection, answers it 503 or closes it, as the
  // connection caps (in all and per client address) say.
  void Admit(tcp::socket socket);
  // Starts serving one accepted connection, or answers it 503 when `refused`.
  void Serve(tcp::socket socket, bool refused);
  // Makes room for one more connection by closing the longest-idle one;
  // false when no connection is idle.
  bool EvictIdle();
  // On the I/O thread: the steps of Drain.
  void BeginDrain(std::chrono::milliseconds grace);
  void AwaitDrained(std::chrono::steady_clock::time_point deadline,
                    std::chrono::steady_clock::time_point begun);
};

namespace {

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
        self->server_.Report("handler failed: " + OneLine(e.what()));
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
    server_.options.report("handler failed: " + OneLine(what));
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
      server_.Report("connection failed: " + OneLine(what));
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
    // The reply's bytes go out of the session's own buffer in one write; the
    // library's serializer only takes replies that set Connection or
    // Transfer-Encoding themselves (the bytes are the same).
    if (wire::WriteResponse(out_, w, version_, keep_alive, head_, wire::HttpDate())) {
      // Counted before the first byte leaves, so a client that has its reply
      // finds it counted.
      Completed(w.Status(), out_.size());
      Tcp().expires_after(server_.options.write_timeout);
      asio::async_write(
          stream_, asio::buffer(out_),
          [self = this->shared_from_this(), ending](beast::error_code ec, std::size_t) {
            self->Guard([&] { self->Sent(ec, ending); });
          });
      return;
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(w.Status()));
    for (const auto& [name, value] : w.Header().All()) res->insert(name, value);
    res->set(bhttp::field::date, wire::HttpDate());
    if (!w.Body().empty() && !w.Header().Has("Content-Type")) {
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res->content_length(w.Body().size());
    if (!head_) res->body() = w.Body();
    res->keep_alive(keep_alive);
    std::ostringstream head;
    head << res->base();
    Completed(w.Status(), head.str().size() + (head_ ? 0 : w.Body().size()));
    Tcp().expires_after(server_.options.write_timeout);
    bhttp::async_write(
        stream_, *res,
        [self = this->shared_from_this(), res, ending](beast::error_code ec, std::size_t) {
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

}  // namespace

bool Server::Impl::EvictIdle() {
  if (idle.empty()) return false;
  idle.front()->Evict();  // takes itself off the list
  return true;
}

void Server::Impl::BeginDrain(std::chrono::milliseconds grace) {
  if (draining) return;
  draining = true;
  beast::error_code ec;
  acceptor.close(ec);
  Report("stopping: " + std::to_string(in_flight) + " requests in flight");
  while (!idle.empty()) idle.front()->Evict();
  while (!fresh.empty()) fresh.front()->Evict();
  const auto now = std::chrono::steady_clock::now();
  AwaitDrained(now + grace, now);
}

void Server::Impl::AwaitDrained(std::chrono::steady_clock::time_point deadline,
                                std::chrono::steady_clock::time_point begun) {
  const auto now = std::chrono::steady_clock::now();
  const auto ms = [&] {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - begun).count());
  };
  if (live == 0) {
    Report("stopped: every request answered (" + ms() + " ms)");
    return io.stop();
  }
  if (now >= deadline) {
    Report("stopped: " + std::to_string(in_flight) + " requests still in flight after " + ms() +
           " ms");
    return io.stop();
  }
  drain_timer.expires_after(
      std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), deadline - now));
  drain_timer.async_wait(
      [this, deadline, begun](beast::error_code) { AwaitDrained(deadline, begun); });
}

void Server::Impl::Serve(tcp::socket socket, bool refused) {
  if (options.tls) {
    auto session =
        std::make_shared<Session<TlsStream>>(*this, std::move(socket), options.tls->Get().context);
    return refused ? session->StartRefused() : session->Start();
  }
  auto session = std::make_shared<Session<PlainStream>>(*this, std::move(socket));
  refused ? session->StartRefused() : session->Start();
}

void Server::Impl::Admit(tcp::socket socket) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  // Refusing sessions take no serving place: a client turned away at its
  // address's cap does not crowd out the other addresses. At most
  // kRefusalSlack of them at once; past that a refused connection is closed
  // at once.
  const std::size_t refusing_now = refusing;
  const std::size_t live_now = live;  // read second: a session ending between may leave it lower
  const std::size_t serving = live_now > refusing_now ? live_now - refusing_now : 0;
  const bool may_refuse = refusing_now < kRefusalSlack;
  if (FromAddress(ClientAddress(peer)) >= options.max_connections_per_address) {
    if (may_refuse) Serve(std::move(socket), true);
  } else if (serving < cap || EvictIdle()) {
    Serve(std::move(socket), false);
  } else if (may_refuse) {
    Serve(std::move(socket), true);
  }  // else the socket closes as it goes out of scope
}

void Server::Impl::Accept() {
  // One thread runs `io`, so the sessions need no strand of their own.
  acceptor.async_accept(io.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      try {
        Admit(std::move(socket));
      } catch (const std::exception& e) {  // the socket is closed with it
        Report("accept failed: " + OneLine(e.what()));
      }
      Accept();
      return;
    }
    // Out of descriptors or the like: try again shortly.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
    timer->async_wait([this, timer](beast::error_code) { Accept(); });
  });
}

Server::Server(const Mux& mux, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->admit = [&mux](ResponseWriter& w, Request& r) { return mux.Admit(w, r); };
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->plain = std::move(handler);
  impl_->admit = [impl = impl_.get()](ResponseWriter&, Request&) {
    return Admission{&impl->plain, Lane::kWorker, impl->options.body_limit, nullptr};
  };
}

Server::~Server() {
  Stop();
  if (impl_->runner.joinable()) impl_->runner.join();
  impl_->workers.join();
  impl_->outbound.join();
}

std::string Server::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host, port;
  if (std::string reason = wire::SplitHostPort(address, host, port); !reason.empty()) {
    return prefix + "address " + address + ": " + reason;
  }
  unsigned long port_number = 0;
  if (!port.empty()) {
    char* end = nullptr;
    port_number = std::strtoul(port.c_str(), &end, 10);
    if (*end != '\0' || port_number > 65535) return prefix + "unknown port " + port;
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_number));
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(host, port.empty() ? "0" : port, ec);
      if (ec || results.empty()) return prefix + "lookup " + host + ": no such host";
      ep = *results.begin();
    } else {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(port_number));
    }
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return prefix + "socket: " + ec.message();
  if (host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return prefix + "bind: " + ec.message();
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return prefix + "listen: " + ec.message();
  }
  impl_->cap =
      wire::ConnectionCap(impl_->options.max_connections, kDescriptorReserve + kRefusalSlack);
  return "";
}

unsigned short Server::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Run() {
  impl_->Accept();
  // Every step of a connection is guarded; this catches what the library's
  // own composed operations might still throw. The handler that threw is
  // gone (and with it the connection it served); the loop goes on.
  for (;;) {
    try {
      impl_->io.run();
      return;
    } catch (const std::exception& e) {
      impl_->Report("I/O handler failed: " + OneLine(e.what()));
    } catch (...) {
      impl_->Report("I/O handler failed: unknown exception");
    }
  }
}

void Server::Start() {
  impl_->runner = std::thread([this] { Run(); });
}

void Server::Drain(std::chrono::milliseconds grace) {
  asio::post(impl_->io, [impl = impl_.get(), grace] { impl->BeginDrain(grace); });
}

ServerLoad Server::Load() const {
  ServerLoad load;
  load.connections = impl_->live.load();
  load.in_flight = impl_->in_flight.load();
  const std::size_t jobs = impl_->worker_jobs.load();
  load.worker_queue = jobs > impl_->options.workers ? jobs - impl_->options.workers : 0;
  return load;
}

void Server::Stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io.stop();
}

}  // namespace zandrel::http
