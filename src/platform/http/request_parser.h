#pragma once
// The library's request parser as the server used it before H1Parser, and
// the framing rules it added on a parsed header. Kept as the reference the
// parser is compared with (tests/http/h1_differential.h, the h1_parser fuzz
// target) and for the http_request fuzz target.
//
// The library's parser does not count chunk extensions or trailer fields
// against any limit, and its field container throws std::length_error for a
// field name or value of 65,534 bytes or more (trailers included). This
// parser counts extensions and trailer fields of one request against
// kChunkMetadataLimit and refuses an over-long field with header_limit (431)
// before the container sees it, so it never throws for the request's size.
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/http/server.h"

namespace zandrel::http {

class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  // While a body is read, the parser takes body bytes as they come; what it
  // leaves unconsumed is a chunk line or a trailer section still arriving.
  // More than this left over is past kChunkMetadataLimit (the slack covers
  // chunk sizes and line ends).
  static constexpr std::size_t kPendingLimit = kChunkMetadataLimit + 64;

  // Bytes of chunk extensions and trailer fields counted so far.
  std::size_t ChunkMetadata() const { return metadata_; }

 private:
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;
  using string_view = boost::beast::string_view;

  // The container keeps name and value lengths (plus 2) in 16 bits.
  static constexpr std::size_t kFieldMax = std::numeric_limits<std::uint16_t>::max() - 2;

  void on_field_impl(field name, string_view name_string, string_view value,
                     error_code& ec) override {
    if (name_string.size() > kFieldMax || value.size() > kFieldMax) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (is_header_done() && !Count(name_string.size() + value.size() + 4, ec)) return;  // trailer
    get().insert(name, name_string, value);
    ec = {};
  }

  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
    Count(extensions.size(), ec);
  }

  bool Count(std::size_t bytes, error_code& ec) {
    metadata_ += bytes;
    if (metadata_ <= kChunkMetadataLimit) return true;
    ec = boost::beast::http::error::header_limit;
    return false;
  }

  std::size_t metadata_ = 0;
};

// False when a parsed header frames its body in a way the server refuses
// (400, and the connection is closed): more than one Host field, or a
// Transfer-Encoding beside a Content-Length or whose last coding is not
// chunked (which would leave the body's end to guesswork).
inline bool FramingAllowed(const RequestParser& parser) {
  namespace bhttp = boost::beast::http;
  const auto& msg = parser.get();
  if (msg.count(bhttp::field::host) > 1) return false;
  if (msg.find(bhttp::field::transfer_encoding) == msg.end()) return true;
  return parser.chunked() && msg.find(bhttp::field::content_length) == msg.end();
}

}  // namespace zandrel::http
