#include "platform/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <ctime>
#include <optional>
#include <thread>

namespace zandrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool DecodePath(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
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

}  // namespace

std::string ErrorBody(std::string_view info) {
  return R"({"error":{"errorCode":"1","errorInfo":")" + std::string(info) + R"("}})";
}

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  asio::io_context io{1};
  asio::thread_pool workers;
  tcp::acceptor acceptor{io};
  std::thread runner;
  std::atomic<bool> stopped{false};

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), workers(options.workers) {
    if (!options.error_reply) options.error_reply = DefaultErrorReply;
  }

  void Accept();
};

namespace {

// One connection. Lives as long as an asynchronous operation holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : Endpoint(ep);
  }

  void Start() { ReadHeader(); }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(server_.options.header_limit);
    parser_->body_limit(server_.options.body_limit);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Refuse(ec);
    const auto& req = parser_->get();
    auto expect = req[bhttp::field::expect];
    if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                        req.version());
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                           if (ec) return self->Close();
                           self->ReadBody();
                         });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Refuse(ec);
                        self->Dispatch();
                      });
  }

  // A request the server cannot take: answer the limits, drop the rest.
  void Refuse(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return SendError(431, "Request header fields too large");
    if (ec == bhttp::error::body_limit) return SendError(413, "Request body too large");
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return Close();
    }
    SendError(400, "Bad request");
  }

  void SendError(int status, std::string_view info) {
    ResponseWriter w;
    server_.options.error_reply(w, status, info);
    Send(w, /*keep_alive=*/false, /*head=*/false, 11);
  }

  void Dispatch() {
    auto req = std::make_shared<Request>();
    auto& msg = parser_->get();
    if (!BuildRequest(msg, *req)) return SendError(400, "Bad request");
    const bool keep_alive = msg.keep_alive();
    const bool head = msg.method() == bhttp::verb::head;
    const unsigned version = msg.version();
    // The handler runs on a worker; the reply goes back through the I/O thread.
    asio::post(server_.workers, [self = shared_from_this(), req, keep_alive, head, version] {
      auto w = std::make_shared<ResponseWriter>();
      self->server_.handler(*w, *req);
      asio::post(self->stream_.get_executor(), [self, w, keep_alive, head, version] {
        self->Send(*w, keep_alive, head, version);
      });
    });
  }

  bool BuildRequest(bhttp::request<bhttp::string_body>& msg, Request& r) {
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.remote = remote_;
    for (const auto& f : msg) r.header.Add(f.name_string(), f.value());
    r.host = std::string(msg[bhttp::field::host]);
    std::string_view target = r.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      target.remove_prefix(target.find("//") + 2);
      auto slash = target.find_first_of("/?");
      r.host = std::string(target.substr(0, slash));
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    if (q != std::string_view::npos) {
      r.raw_query = std::string(target.substr(q + 1));
      target = target.substr(0, q);
    }
    if (!DecodePath(target, r.path)) return false;
    if (parser_->chunked()) {
      r.content_length = -1;
    } else {
      r.content_length = static_cast<std::int64_t>(parser_->content_length().value_or(0));
    }
    r.body = std::move(msg.body());
    return true;
  }

  void Send(const ResponseWriter& w, bool keep_alive, bool head, unsigned version) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(w.Status()));
    for (const auto& [name, value] : w.Header().All()) res->insert(name, value);
    res->set(bhttp::field::date, HttpDate());
    if (!w.Body().empty() && !w.Header().Has("Content-Type")) {
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res->content_length(w.Body().size());
    if (!head) res->body() = w.Body();
    res->keep_alive(keep_alive);
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res, keep_alive](beast::error_code ec,
                                                                     std::size_t) {
                         if (ec || !keep_alive) return self->Close();
                         self->ReadHeader();
                       });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      std::make_shared<Session>(std::move(socket), *this)->Start();
      Accept();
      return;
    }
    // Out of descriptors or the like: try again shortly.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
    timer->async_wait([this, timer](beast::error_code) { Accept(); });
  });
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Stop();
  if (impl_->runner.joinable()) impl_->runner.join();
  impl_->workers.join();
}

std::string Server::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return prefix + "missing port in address";
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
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
  return "";
}

unsigned short Server::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Run() {
  impl_->Accept();
  impl_->io.run();
}

void Server::Start() {
  impl_->runner = std::thread([this] { Run(); });
}

void Server::Stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io.stop();
}

std::string ListenAndServe(const std::string& address, Handler handler) {
  Server server(std::move(handler));
  if (std::string err = server.Listen(address); !err.empty()) return err;
  server.Run();
  return "listen tcp " + address + ": server stopped";
}

}  // namespace zandrel::http
