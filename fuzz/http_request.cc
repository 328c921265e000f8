// The server's request reading on bytes from a connection: the server's
// RequestParser with its header limit (64 KiB) and no body limit until
// admission, fed the bytes as the server feeds it (no exception may come out
// of it), the framing rules, the server's request building (absolute-form
// target split, query split, percent-decoded path), admission on the real
// route table, then the body under the admitted route's limit with chunk
// extensions and trailers held to kChunkMetadataLimit; requests pipelined on
// the connection are read one after another, as the server does while the
// connection is kept. Steps mirror the connection code in
// platform/http/session.h, whose steps are private to Session.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "admission.h"
#include "check.h"
#include "platform/http/request_parser.h"
#include "platform/http/server.h"
#include "platform/http/wire.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using zandrel::fuzz::Require;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;  // the server's default header_limit
constexpr std::size_t kReadSize = 4096;            // a read gives at most this much
constexpr int kMaxRequests = 16;                   // requests read from one input

// A connection whose peer sent `bytes` and then closed its side.
class MemoryStream {
 public:
  explicit MemoryStream(std::string_view bytes) : rest_(bytes) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min(rest_.size(), kReadSize)));
    rest_.remove_prefix(n);
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
};

using zandrel::http::RequestParser;

// The server's Put: the buffered bytes to the parser; need_more when none.
void Put(RequestParser& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
  if (buffer.size() == 0) {
    ec = bhttp::error::need_more;
    return;
  }
  buffer.consume(parser.put(buffer.data(), ec));
}

// The server's ReadMore: one read, the end of the stream given to the parser.
void ReadMore(MemoryStream& stream, RequestParser& parser, beast::flat_buffer& buffer,
              beast::error_code& ec) {
  const std::size_t n = stream.read_some(buffer.prepare(beast::read_size(buffer, 65536)), ec);
  buffer.commit(n);
  if (ec == asio::error::eof) {
    ec = {};
    if (parser.got_some()) {
      parser.put_eof(ec);
    } else {
      ec = bhttp::error::end_of_stream;
    }
  }
}

// The server's BuildRequest: false where the server answers 400.
bool BuildRequest(const RequestParser& parser, zandrel::http::Request& r) {
  const auto& msg = parser.get();
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.remote = "127.0.0.1:40000";
  for (const auto& f : msg) r.header.Add(f.name_string(), f.value());
  r.host = std::string(msg[bhttp::field::host]);
  if (!zandrel::http::wire::SplitTarget(r)) return false;
  r.content_length =
      parser.chunked() ? -1 : static_cast<std::int64_t>(parser.content_length().value_or(0));
  return true;
}

// Reads one request off the connection as the server does. False when the
// server would end the connection after it.
bool ServeOne(MemoryStream& stream, beast::flat_buffer& buffer) {
  RequestParser parser;
  parser.eager(false);
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  beast::error_code ec;
  for (;;) {  // the server's ParseHeader
    Put(parser, buffer, ec);
    if (ec != bhttp::error::need_more) break;
    ReadMore(stream, parser, buffer, ec);
    if (ec) return false;  // 400 or the peer is gone
  }
  if (ec) return false;  // 431 or 400
  Require(parser.is_header_done(), "a header read without error is complete");
  Require(buffer.size() <= kHeaderLimit + 65536, "a header is buffered within its limit");

  const auto& msg = parser.get();
  const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
  if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) return false;
  if (!zandrel::http::FramingAllowed(parser)) return false;
  if (msg.find(bhttp::field::transfer_encoding) != msg.end()) {
    Require(parser.chunked() && msg.find(bhttp::field::content_length) == msg.end(),
            "a body framed by Transfer-Encoding is chunked and has no Content-Length");
  }
  zandrel::http::Request r;
  if (!BuildRequest(parser, r)) return false;

  zandrel::http::ResponseWriter w;
  zandrel::http::Admission admission;
  try {
    admission = zandrel::fuzz::AdmissionMux().Admit(w, r);
  } catch (const std::exception&) {
    return false;  // the server answers 500 for a throwing step
  }
  if (!admission.Admitted()) return !has_body && msg.keep_alive();
  if (r.content_length > 0 && static_cast<std::uint64_t>(r.content_length) > admission.body_limit)
    return false;  // 413

  parser.body_limit(admission.body_limit);
  parser.eager(true);
  for (;;) {  // the server's ReadBody
    Put(parser, buffer, ec);
    if (ec && ec != bhttp::error::need_more) return false;  // 413, 431 or 400
    if (parser.is_done()) break;
    if (buffer.size() > RequestParser::kPendingLimit) return false;  // 431
    ReadMore(stream, parser, buffer, ec);
    if (ec) return false;  // 400 or the peer is gone
  }
  Require(parser.ChunkMetadata() <= zandrel::http::kChunkMetadataLimit,
          "a body read in full keeps its chunk extensions and trailers within the limit");
  const std::string& body = parser.get().body();
  Require(body.size() <= admission.body_limit, "a body read in full keeps the route's limit");
  if (r.content_length >= 0) {
    Require(body.size() == static_cast<std::uint64_t>(r.content_length),
            "a body read in full has its declared length");
  }
  return parser.get().keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryStream stream(zandrel::fuzz::AsText(data, size));
  beast::flat_buffer buffer;
  for (int i = 0; i < kMaxRequests && ServeOne(stream, buffer); ++i) {
  }
  return 0;
}
