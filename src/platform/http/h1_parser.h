#pragma once
// A strict HTTP/1.1 request parser over a buffer its caller owns.
//
// The caller keeps the bytes of one connection and hands the parser the ones
// not yet consumed, from the first byte of the request on; the parser says how
// many of them it used. While the header arrives it consumes nothing and
// remembers how far it has read, so each call with more bytes continues where
// the last one stopped (the bytes already seen must be passed again, unchanged,
// at the start of `in`). When the header is complete Parse returns kHeader and
// consumes it; the method, target and fields are views into the `in` of that
// call, valid until the caller changes those bytes. The caller then sets the
// body limit and goes on calling Parse with the bytes after the header: body
// bytes are appended to Body() and consumed as they come, chunk lines and
// trailer fields are read byte by byte, so no call ever leaves part of them
// unconsumed. kComplete ends the request; the bytes after it belong to the next
// one (Reset first).
//
// What it accepts:
// - request line: method token, one SP, an origin-form ("/..."), absolute-form
//   ("scheme:...") or asterisk-form ("*", OPTIONS only) target of URI
//   characters but '#', with well-formed percent escapes in the path and the
//   query, and bytes above 0x7F (raw UTF-8 is taken as it comes; nothing is
//   decoded here), one SP, HTTP/1.0 or HTTP/1.1
//   (another HTTP/d.d gets 400, as the server has always answered it),
//   CRLF;
// - fields: token name, ':' right after it, OWS, a value of visible
//   characters, obs-text, SP and HTAB, OWS, CRLF. Every line ends with CRLF: a
//   bare LF or a bare CR is refused, and so is a line folded onto the next
//   (obs-fold) and whitespace before the first field;
// - Content-Length: digits only, in as many fields as the sender likes if every
//   one has the same value;
// - Transfer-Encoding: exactly "chunked" (its fields' lists taken together). A
//   list ending in chunked after other codings gets 501; one that does not end
//   in chunked, names it twice, stands beside a Content-Length or comes from an
//   HTTP/1.0 sender gets 400, and so do two Host fields;
// - chunked bodies with chunk extensions (BWS ";" name [BWS "=" BWS token or
//   quoted-string]) and trailer fields, which are checked, counted and dropped
//   (a Content-Length or Transfer-Encoding among them gets 400).
//
// Limits: the whole header (request line to the empty line) within the header
// limit, else 431; the body within the body limit (a declared length over it at
// once, a chunked body as soon as a chunk would pass it), else 413; chunk
// extensions (counted from the first byte after the chunk size) and trailer
// fields (counted as "name: value\r\n") of one request together within
// kChunkMetadataLimit, and the raw bytes of each chunk line and of the trailer
// section within kChunkLineLimit, else 431.
//
// Keep-alive: HTTP/1.1 unless Connection lists "close"; HTTP/1.0 only when
// Connection lists "keep-alive" and not "close". Proxy-Connection and
// Connection among the trailers are not read.
//
// Nothing here throws for any input; the only allocations are the body (a
// declared length is reserved at once when it is within a body limit the
// caller set) and the field list, whose capacity is kept across Reset.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::http {

class H1Parser {
 public:
  enum class Step {
    kNeedMore,  // every byte given is used (body) or remembered (header); pass more
    kHeader,    // the header is complete and consumed; set the body limit, then go on
    kComplete,  // the request is complete; the bytes after it are the next request's
    kFault,     // refused: Fault() says why, Status() with which status
  };
  struct Result {
    Step step = Step::kNeedMore;
    std::size_t consumed = 0;  // bytes of `in` used up; the caller drops them
  };

  enum class Fault {
    kNone,
    kRequestLine,          // 400: method, spaces or line end of the request line
    kTarget,               // 400: request target (form, byte or percent escape)
    kVersion,              // 400: not an HTTP-version
    kVersionNotSupported,  // 400: HTTP/d.d other than 1.0 and 1.1
    kField,                // 400: field syntax (name, colon, value, line end)
    kObsFold,              // 400: a field line folded onto the next
    kContentLength,        // 400: not digits, or values that differ
    kTransferEncoding,     // 400: not ending in chunked, beside Content-Length
    kUnknownCoding,        // 501: a transfer coding other than chunked before it
    kConnection,           // 400: Connection is not a list of tokens
    kHost,                 // 400: more than one Host field
    kHeaderTooLarge,       // 431: no end of header within the header limit
    kBodyTooLarge,         // 413: body past the body limit
    kChunk,                // 400: chunk size, extension, line end or data end
    kTrailer,              // 400: trailer field syntax, or a framing field among them
    kChunkMetadata,        // 431: extensions and trailers past kChunkMetadataLimit
    kChunkLine,            // 431: a chunk line or the trailer section past kChunkLineLimit
  };

  struct Field {
    std::string_view name;
    std::string_view value;  // OWS trimmed
  };

  static constexpr std::size_t kChunkMetadataLimit = 8 * 1024;
  // Raw bytes of one chunk line, or of the trailer section: the counted bytes
  // and some room for chunk sizes and whitespace.
  static constexpr std::size_t kChunkLineLimit = kChunkMetadataLimit + 64;
  static constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

  explicit H1Parser(std::size_t header_limit = 64 * 1024) : header_limit_(header_limit) {}

  // Ready for the next request on the connection (field capacity kept).
  void Reset();

  // Reads from `in`, the bytes not consumed yet; see the head of this file.
  Result Parse(std::string_view in);

  // The body limit for what follows the header; kNoBodyLimit until set. Call
  // after kHeader and before the next Parse.
  void SetBodyLimit(std::uint64_t limit) { body_limit_ = limit; }

  // Some byte of the request has been given (the end of the stream now cuts a
  // request short rather than ending an idle connection).
  bool Started() const { return started_; }
  Fault fault() const { return fault_; }
  // The status a refusal is answered with (0 when there is none).
  int Status() const { return StatusOf(fault_); }
  static int StatusOf(Fault fault);

  // The header, from kHeader on (views as said above).
  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  unsigned Version() const { return version_; }  // 10 or 11
  const std::vector<Field>& Fields() const { return fields_; }
  // The first value of `name` (any case), or empty text.
  std::string_view Find(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool Chunked() const { return chunked_; }
  std::uint64_t ContentLength() const { return content_length_; }  // 0 when none or chunked
  bool HasBody() const { return chunked_ || content_length_ > 0; }
  bool KeepAlive() const { return keep_alive_; }

  // The body read so far.
  std::string& Body() { return body_; }
  // Bytes of chunk extensions and trailer fields counted so far.
  std::size_t ChunkMetadata() const { return metadata_; }

 private:
  enum class State : std::uint8_t {
    // Header.
    kMethod,
    kTarget,
    kVersion,
    kRequestLF,
    kLineStart,
    kName,
    kValueOWS,
    kValue,
    kFieldLF,
    kEndLF,
    // Body.
    kBodyStart,
    kLength,
    kChunkSize,
    kExt,
    kExtBWS,
    kExtNameBWS,
    kExtName,
    kExtAfterName,
    kExtValueBWS,
    kExtToken,
    kExtQuoted,
    kExtQuotedPair,
    kChunkLF,
    kChunkData,
    kChunkDataCR,
    kChunkDataLF,
    kTrailerStart,
    kTrailerName,
    kTrailerOWS,
    kTrailerValue,
    kTrailerLF,
    kTrailerEndLF,
    kDone,
  };
  Result Fail(Fault fault, std::size_t consumed);
  Result ParseHeader(std::string_view in);
  Result ParseBody(std::string_view in);
  Fault FinishHeader(std::string_view header);
  Fault FinishTrailerField();

  struct Span {  // a field by its offsets in the header
    std::uint32_t name = 0, name_end = 0, value = 0, value_end = 0;
  };

  std::size_t header_limit_;
  std::uint64_t body_limit_ = kNoBodyLimit;
  State state_ = State::kMethod;
  Fault fault_ = Fault::kNone;
  bool started_ = false;
  std::size_t pos_ = 0;  // header bytes read so far

  // Header offsets, turned into views at kHeader.
  std::uint32_t target_begin_ = 0, target_end_ = 0, version_begin_ = 0;
  std::uint32_t value_last_ = 0;  // end of the value's last non-whitespace byte
  Span span_;
  std::vector<Span> spans_;

  std::string_view method_, target_;
  unsigned version_ = 11;
  std::vector<Field> fields_;
  bool chunked_ = false;
  std::uint64_t content_length_ = 0;
  bool keep_alive_ = false;

  // Body.
  std::string body_;
  std::uint64_t remaining_ = 0;  // of the declared length, or of the current chunk
  std::uint64_t body_read_ = 0;
  std::uint64_t chunk_size_ = 0;
  std::size_t chunk_digits_ = 0;
  std::size_t line_bytes_ = 0;     // raw bytes of the current chunk line or trailer section
  std::size_t metadata_ = 0;       // counted extension and trailer bytes
  std::size_t trailer_name_ = 0;   // the trailer field being read: bytes of its name
  std::size_t trailer_value_ = 0;  // bytes of its value up to its last non-whitespace byte
  std::size_t trailer_ows_ = 0;    // whitespace after that, not counted unless more follows
  char trailer_text_[18] = {};     // the name's first bytes, to catch framing fields
};

}  // namespace zandrel::http
