#pragma once
// Reads the requests of one connection's bytes with H1Parser and with the
// library's parser as the server used it (RequestParser, then FramingAllowed
// and the target split on the header), and compares what they read. Shared by
// the parser's tests and the h1_parser fuzz target.
//
// Both must accept each request with the same method, target, version, header
// fields (name and value; the values of one name in order: the library keeps
// the fields of one name together, H1Parser in their order of arrival), body
// and keep-alive, or both refuse it
// with the same status, or both run out of input at the same request. The
// differences below are known, and Compare lets them pass; each is a place
// where H1Parser holds to HTTP/1.1 and the library is laxer, or where a limit
// is counted differently:
//  1. A target with an ASCII byte outside URI characters or a '#', a
//     malformed percent escape in the path or the query (the library's
//     target split checks the path's only), or that is neither origin-,
//     absolute- nor asterisk-form (asterisk for OPTIONS only): 400; the
//     library takes any visible byte. Both take bytes above 0x7F.
//  2. A folded field line (obs-fold), in the header or the trailers: 400; the
//     library joins the lines, and refuses with 431 when they pass its buffer
//     for joined lines (4 KiB), whatever else is wrong with the request.
//     Among the trailers, H1Parser counts each line toward the metadata bound
//     as it ends and may refuse with 431 before it sees the fold; the library
//     counts the joined field, and may accept it or refuse it for a fault in
//     the folded line.
//  3. A Content-Length holding a list ("5, 5"): 400; the library takes a list
//     of equal values.
//  4. Transfer codings before chunked: 501; the library frames the body as
//     chunked and hands it over still coded.
//  5. Transfer-Encoding from an HTTP/1.0 sender, or with an element that is
//     not a token ("chunked;x=1"): 400; the library frames it as chunked.
//     Likewise chunked listed twice where the first is not the last coding
//     of its field ("chunked, gzip" and then "chunked"): 400, as the body
//     would be chunked twice; the library looks at the last coding only.
//  6. The header limit: H1Parser holds the whole header to it, the library
//     the request line and then the remaining fields each on their own, so a
//     header longer than the limit may pass the library. Where one side says
//     431 for the header, the two are compared again with no header limit.
//  7. A chunk line or the trailer section longer than kChunkLineLimit raw
//     bytes: 431 (the server bounded what it buffered of them the same way;
//     the library alone does not).
//  8. Keep-alive of an HTTP/1.0 request listing both "keep-alive" and
//     "close" (close wins; the library keeps it alive), of a request with
//     more than one Connection field (the library's message reads the first
//     only), of a request with
//     Proxy-Connection (not read; the library reads it as Connection), and
//     where a trailer field is named Connection or Proxy-Connection (trailers
//     are dropped; the library merges them into the header). A malformed list
//     in those fields likewise: the library refuses, H1Parser does not read it
//     (and may go on to refuse the trailers as past the metadata bound).
//  9. Input that ends inside a line H1Parser has already found faulty: it
//     refuses at the faulty byte, the library waits for the line's end. And
//     input that ends inside a header with a faulty field (a Content-Length
//     that is not a number, say): the library refuses at that field's end,
//     H1Parser judges the framing fields once the header is complete.
// 10. A control character inside a quoted chunk extension value: 400; the
//     library takes any byte there.
// 11. A body over the body limit in a request that is faulty further on:
//     413 from one, 400 from the other, depending on which fault each meets
//     first. They are compared again with no body limit.
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/h1_parser.h"
#include "platform/http/request_parser.h"
#include "platform/http/types.h"
#include "platform/http/wire.h"

namespace zandrel::http::differential {

// One request as a parser read it.
struct Read {
  enum Outcome { kAccepted, kRefused, kIncomplete } outcome = kIncomplete;
  int status = 0;                                  // kRefused
  H1Parser::Fault fault = H1Parser::Fault::kNone;  // H1Parser's refusal
  std::string method, target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keep_alive = false;
  std::size_t header_end = 0;  // where its header ends in the input (H1Parser's reads)

  bool operator==(const Read&) const = default;
};

// Fields by name (any case), each name's values in their order: the
// library keeps the fields of one name together, at the first one's place.
inline std::vector<std::pair<std::string, std::string>> ByName(
    std::vector<std::pair<std::string, std::string>> fields) {
  const auto lower = [](std::string s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return s;
  };
  std::stable_sort(fields.begin(), fields.end(),
                   [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  return fields;
}

// The same request read: everything but the outcome and keep-alive.
inline bool SameRequest(const Read& a, const Read& b) {
  return a.method == b.method && a.target == b.target && a.version == b.version &&
         ByName(a.fields) == ByName(b.fields) && a.body == b.body;
}

struct Limits {
  std::size_t header = 64 * 1024;
  std::uint64_t body = 1024 * 1024;
};

inline constexpr int kMaxRequests = 16;

// The server's own refusal of a header, past the parser: a path with a
// malformed percent escape.
inline bool TargetSplits(std::string_view target) {
  Request r;
  r.target = std::string(target);
  return wire::SplitTarget(r);
}

// H1Parser over `input` handed over in pieces of `piece` bytes (0: all at
// once), the consumed bytes dropped from the buffer as a server would.
inline std::vector<Read> ReadOurs(std::string_view input, Limits limits, std::size_t piece = 0) {
  std::vector<Read> reads;
  H1Parser parser(limits.header);
  std::string buffer;
  std::size_t given = 0;
  Read read;
  const auto offset = [&] { return given - buffer.size(); };  // of buffer's first byte
  for (;;) {
    const auto [step, consumed] = parser.Parse(buffer);
    if (step == H1Parser::Step::kHeader) {
      read.method = std::string(parser.Method());
      read.target = std::string(parser.Target());
      read.version = parser.Version();
      for (const auto& f : parser.Fields()) read.fields.emplace_back(f.name, f.value);
      read.keep_alive = parser.KeepAlive();
      parser.SetBodyLimit(limits.body);
      buffer.erase(0, consumed);
      read.header_end = offset();
      if (!TargetSplits(read.target)) {
        read.outcome = Read::kRefused;
        read.status = 400;
        read.fault = H1Parser::Fault::kTarget;
        reads.push_back(std::move(read));
        return reads;
      }
      continue;
    }
    buffer.erase(0, consumed);
    if (step == H1Parser::Step::kFault) {
      read.outcome = Read::kRefused;
      read.status = parser.Status();
      read.fault = parser.fault();
      reads.push_back(std::move(read));
      return reads;
    }
    if (step == H1Parser::Step::kComplete) {
      read.outcome = Read::kAccepted;
      read.body = std::move(parser.Body());
      reads.push_back(std::move(read));
      read = Read();
      parser.Reset();
      if (static_cast<int>(reads.size()) == kMaxRequests) return reads;
      if (!buffer.empty()) continue;
    }
    if (given == input.size()) {
      if (parser.Started() || !buffer.empty()) reads.push_back(std::move(read));
      return reads;
    }
    const std::size_t n = piece == 0 ? input.size() - given : std::min(piece, input.size() - given);
    buffer.append(input.substr(given, n));
    given += n;
  }
}

// The library's parser as the server used it, given everything at once.
inline std::vector<Read> ReadLibrary(std::string_view input, Limits limits) {
  namespace bhttp = boost::beast::http;
  std::vector<Read> reads;
  while (!input.empty() && static_cast<int>(reads.size()) < kMaxRequests) {
    Read read;
    RequestParser parser;
    parser.eager(false);
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.header, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(boost::none);
    const auto refuse = [&](int status) {
      read.outcome = Read::kRefused;
      read.status = status;
      reads.push_back(std::move(read));
      return reads;
    };
    const auto status_of = [](boost::beast::error_code ec) {
      if (ec == bhttp::error::header_limit) return 431;
      if (ec == bhttp::error::body_limit) return 413;
      return 400;
    };
    boost::beast::error_code ec;
    try {
      input.remove_prefix(parser.put(boost::asio::buffer(input.data(), input.size()), ec));
      if (ec == bhttp::error::need_more) {
        reads.push_back(std::move(read));
        return reads;
      }
      if (ec) return refuse(status_of(ec));
      const auto& msg = parser.get();
      read.method = std::string(msg.method_string());
      read.target = std::string(msg.target());
      read.version = msg.version();
      for (const auto& f : msg) read.fields.emplace_back(f.name_string(), f.value());
      read.keep_alive = msg.keep_alive();
      if (!FramingAllowed(parser) || !TargetSplits(read.target)) return refuse(400);
      // The server's own check of a declared length (the parser's limit is
      // set after the header, where it holds chunked bodies only).
      if (parser.content_length().value_or(0) > limits.body) return refuse(413);
      // A body longer than the input cannot end in it; the library would
      // reserve all of it first.
      if (parser.content_length().value_or(0) > input.size()) {
        reads.push_back(std::move(read));
        return reads;
      }
      parser.body_limit(limits.body);
      parser.eager(true);
      while (!parser.is_done()) {
        if (input.empty()) {
          reads.push_back(std::move(read));
          return reads;
        }
        input.remove_prefix(parser.put(boost::asio::buffer(input.data(), input.size()), ec));
        if (ec == bhttp::error::need_more && !parser.is_done()) {
          reads.push_back(std::move(read));
          return reads;
        }
        if (ec && ec != bhttp::error::need_more) return refuse(status_of(ec));
      }
    } catch (const std::exception&) {
      return refuse(500);
    }
    read.outcome = Read::kAccepted;
    read.body = parser.get().body();
    reads.push_back(std::move(read));
  }
  return reads;
}

// What CompareOne needs to know of one request beyond the two reads.
struct Facts {
  bool http10 = false;
  bool proxy_connection = false;         // a Proxy-Connection field
  bool connection_after_header = false;  // "connection" in the bytes after the header
  bool quote_after_header = false;       // a '"' there
  bool fold_after_header = false;        // a line starting with SP or HTAB there
  bool folded = false;                   // such a line anywhere in the input
  bool both_connection_options = false;  // close and keep-alive, or two Connection fields
  bool coding_not_token = false;         // a transfer coding that is not a token
  bool chunked_twice = false;            // "chunked" among the transfer codings twice
  bool length_list = false;              // a Content-Length holding a comma
};

inline bool HasField(const std::vector<std::pair<std::string, std::string>>& fields,
                     std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& f) { return SameFieldName(f.first, name); });
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

inline bool IsTokenListChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~, \t").find(c) != std::string_view::npos;
}

// The non-empty elements of the comma list `value`, each with its outer SP
// and HTAB trimmed.
inline std::vector<std::string_view> ListElements(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view element = value.substr(start, comma - start);
    const std::size_t first = element.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      out.push_back(element.substr(first, element.find_last_not_of(" \t") - first + 1));
    }
    start = comma + 1;
  }
  return out;
}

// True when an element of the comma list `value`, trimmed, still holds SP or
// HTAB (so it is no token, though every byte is a list's).
inline bool ListElementHasWhitespace(std::string_view value) {
  const auto elements = ListElements(value);
  return std::any_of(elements.begin(), elements.end(), [](std::string_view e) {
    return e.find_first_of(" \t") != std::string_view::npos;
  });
}

// How many elements of the comma list `value` are `element` (case-insensitive).
inline int CountListElement(std::string_view value, std::string_view element) {
  const auto elements = ListElements(value);
  return static_cast<int>(std::count_if(elements.begin(), elements.end(), [&](std::string_view e) {
    return SameFieldName(e, element);
  }));
}

// An origin-form target of URI characters with well-formed escapes (the
// library's target split checks the path's escapes, not the query's).
inline bool PlainOriginForm(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool uri = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     std::string_view("-._~!$&'()*+,;=:@/?%").find(c) != std::string_view::npos;
    if (!uri) return false;
    if (c == '%' &&
        (i + 2 >= target.size() || !std::isxdigit(static_cast<unsigned char>(target[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(target[i + 2])))) {
      return false;
    }
  }
  return true;
}

// Read off the library's view of the request (it reads more than H1Parser
// does) and the input after H1Parser's header, when it read one.
inline Facts FactsOf(const Read& ours, const Read& lib, std::string_view input) {
  Facts f;
  f.http10 = lib.version == 10;
  f.proxy_connection = HasField(lib.fields, "Proxy-Connection");
  f.folded = input.find("\r\n ") != std::string_view::npos ||
             input.find("\r\n\t") != std::string_view::npos;
  if (ours.header_end > 0) {
    const std::string rest = Lower(input.substr(ours.header_end));
    f.connection_after_header = rest.find("connection") != std::string::npos;
    f.quote_after_header = rest.find('"') != std::string::npos;
    f.fold_after_header =
        rest.find("\r\n ") != std::string::npos || rest.find("\r\n\t") != std::string::npos;
  }
  int connections = 0, chunked = 0;
  for (const auto& [name, value] : lib.fields) {
    if (SameFieldName(name, "Connection")) {
      f.both_connection_options = f.both_connection_options || ++connections > 1;
      const std::string v = Lower(value);
      if (v.find("close") != std::string::npos && v.find("keep-alive") != std::string::npos) {
        f.both_connection_options = true;
      }
    }
    if (SameFieldName(name, "Transfer-Encoding")) {
      f.coding_not_token = f.coding_not_token ||
                           !std::all_of(value.begin(), value.end(), IsTokenListChar) ||
                           ListElementHasWhitespace(value);
      chunked += CountListElement(value, "chunked");
      f.chunked_twice = chunked > 1;
    }
    if (SameFieldName(name, "Content-Length")) {
      f.length_list = f.length_list || value.find(',') != std::string::npos;
    }
  }
  return f;
}

// Empty when `ours` and `lib` (of one request) agree, or differ in a known
// way (see the head of this file); else what differs.
inline std::string CompareOne(const Read& ours, const Read& lib, std::string_view input) {
  using F = H1Parser::Fault;
  if (ours.outcome == lib.outcome) {
    switch (ours.outcome) {
      case Read::kIncomplete:
        return {};
      case Read::kRefused:
        if (ours.status == lib.status) return {};
        break;
      case Read::kAccepted:
        if (SameRequest(ours, lib) && ours.keep_alive == lib.keep_alive) return {};
        break;
    }
  }
  const Facts facts = FactsOf(ours, lib, input);
  const bool lib_accepted = lib.outcome == Read::kAccepted;
  if (ours.outcome == Read::kRefused) {
    // Refused by H1Parser at the header for a rule the library does not
    // hold to (1 to 5): the library refuses it too, later or for another
    // fault, or takes it where the rule's case is there to see.
    bool known = false;
    bool lib_later = lib.outcome != Read::kAccepted;
    switch (ours.fault) {
      case F::kTarget:  // 1
        known = lib_later || !PlainOriginForm(lib.target);
        break;
      case F::kObsFold:  // 2
        known = lib_later || lib_accepted;
        break;
      case F::kContentLength:  // 3
        known = lib_later || facts.length_list;
        break;
      case F::kUnknownCoding:  // 4
        known = lib_later || lib_accepted;
        break;
      case F::kTransferEncoding:  // 5
        known = lib_later || facts.http10 || facts.coding_not_token || facts.chunked_twice;
        break;
      case F::kChunkLine:  // 7
        known = true;
        break;
      case F::kChunk:  // 10
        known = lib_accepted && facts.quote_after_header;
        break;
      case F::kTrailer:  // 2, among the trailers
        known = lib_accepted && facts.fold_after_header;
        break;
      case F::kChunkMetadata:  // 2, the bound passed before the fold
        known = facts.fold_after_header;
        break;
      default:
        break;
    }
    if (known || lib.outcome == Read::kIncomplete) return {};  // 9
  }
  if (ours.outcome == Read::kIncomplete && ours.header_end == 0 && lib.outcome == Read::kRefused) {
    return {};  // 9: the library judges each field as it ends, H1Parser the whole header
  }
  if (lib.outcome == Read::kRefused && lib.status == 431 && facts.folded) {
    return {};  // 2: past the library's buffer for joined lines
  }
  if ((ours.outcome == Read::kAccepted || ours.fault == F::kChunkMetadata) &&
      lib.outcome == Read::kRefused && lib.status == 400 &&
      (facts.proxy_connection || facts.connection_after_header)) {
    return {};  // 8: a list the library reads and refuses (before it counts the trailer)
  }
  if (ours.outcome == Read::kAccepted && lib_accepted && SameRequest(ours, lib) &&
      (facts.both_connection_options || facts.proxy_connection || facts.connection_after_header)) {
    return {};  // 8
  }
  const auto describe = [](const Read& r) {
    std::string s = r.outcome == Read::kAccepted  ? "accepted"
                    : r.outcome == Read::kRefused ? "refused " + std::to_string(r.status)
                                                  : "incomplete";
    if (r.outcome != Read::kRefused) {
      s += " " + r.method + " " + r.target + " v" + std::to_string(r.version) + " body " +
           std::to_string(r.body.size()) + (r.keep_alive ? " keep-alive" : " close") + " fields";
      for (const auto& [name, value] : r.fields) s += " [" + name + ": " + value + "]";
    }
    return s;
  };
  return "ours: " + describe(ours) + "; library: " + describe(lib);
}

// Empty when both parsers read `input` alike, up to known differences; else
// the first difference. A status difference that comes from a limit (6, 11)
// is looked at again without that limit.
inline std::string Compare(std::string_view input, Limits limits, std::size_t piece = 0) {
  const std::vector<Read> ours = ReadOurs(input, limits, piece);
  if (piece != 0 && ours != ReadOurs(input, limits)) {
    return "H1Parser reads the input differently in pieces of " + std::to_string(piece);
  }
  const std::vector<Read> lib = ReadLibrary(input, limits);
  for (std::size_t i = 0; i < std::max(ours.size(), lib.size()); ++i) {
    if (i >= ours.size() || i >= lib.size()) {
      return "request " + std::to_string(i) + ": read by one parser only";
    }
    std::string diff = CompareOne(ours[i], lib[i], input);
    if (diff.empty()) {
      // Past a known difference the two may have read different bytes.
      if (ours[i].outcome != Read::kAccepted || lib[i].outcome != Read::kAccepted) break;
      continue;
    }
    const bool header_limit = ours[i].fault == H1Parser::Fault::kHeaderTooLarge ||
                              (lib[i].outcome == Read::kRefused && lib[i].status == 431);
    if (header_limit && limits.header < input.size() + 1) {
      return Compare(input, {input.size() + 1, limits.body}, piece);
    }
    const bool body_limit = ours[i].status == 413 || lib[i].status == 413;
    if (body_limit && limits.body != H1Parser::kNoBodyLimit) {
      return Compare(input, {limits.header, H1Parser::kNoBodyLimit}, piece);
    }
    return "request " + std::to_string(i) + ": " + diff;
  }
  return {};
}

}  // namespace zandrel::http::differential
