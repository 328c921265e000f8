// H1Parser's state machine and the rules it checks.
//
// Over 450 lines on purpose: one state machine over bytes, request line to
// trailers, whose states share the parser's counters; split across files its
// transitions could no longer be read in order.
#include "platform/http/h1_parser.h"

#include <array>

#include "platform/http/server.h"
#include "platform/http/types.h"

namespace zandrel::http {

// The limit is declared in the class and again in the namespace. The build stops if the two drift
// apart, so a change to one has to be made to both.
static_assert(H1Parser::kChunkMetadataLimit == kChunkMetadataLimit);

namespace {

// Each class is its own bit, so one table entry can hold several: 'a' carries all five (31), while
// 'g' lacks kHex (23).
enum : std::uint8_t {
  kTchar = 1,    // token character
  kUri = 2,      // a request target's byte: a URI character but '#', or above 0x7F
  kVchar = 4,    // VCHAR or obs-text: a field value's byte
  kHex = 8,      // HEXDIG
  kQdtext = 16,  // inside a quoted-string: HTAB, SP, VCHAR but '"' and '\', obs-text
};

// Builds the class table at compile time. It has an entry for each of the 256 byte values, so a
// lookup needs no bounds check.
constexpr std::array<std::uint8_t, 256> MakeClasses() {
  std::array<std::uint8_t, 256> t{};
  const auto mark = [&t](std::string_view chars, std::uint8_t bit) {
    // Through unsigned char, because a plain char may be signed and a byte above 0x7F would then
    // give a negative index.
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bit;
  };
  for (int c = 0; c < 256; ++c) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha || digit) t[c] |= kTchar | kUri;
    if (c >= 0x80) t[c] |= kUri;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) t[c] |= kHex;
    if ((c > 0x20 && c < 0x7f) || c >= 0x80) t[c] |= kVchar;
    if ((c >= 0x20 && c < 0x7f && c != '"' && c != '\\') || c == '\t' || c >= 0x80) {
      t[c] |= kQdtext;
    }
  }
  mark("!#$%&'*+-.^_`|~", kTchar);
  // '%' is marked here although it is valid only before two hex digits; TargetAllowed checks that
  // part. '#' is left out, which is what refuses fragments.
  mark("-._~!$&'()*+,;=:@/?[]%", kUri);
  return t;
}

constexpr std::array<std::uint8_t, 256> kClasses = MakeClasses();

bool Is(char c, std::uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }
bool IsWhite(char c) { return c == ' ' || c == '\t'; }
// Expects a character already known to be kHex. Setting bit 0x20 folds upper case onto lower, so
// 'B' becomes 'b' and gives 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Calls `each` with every element of a comma-separated list (empty elements,
// which the list syntax allows, skipped; OWS around elements trimmed). False
// when an element is not a token.
template <class Each>
bool ForEachToken(std::string_view list, Each&& each) {
  std::size_t i = 0;
  // Runs while i equals the size too, so the part after a trailing comma is seen as an empty
  // element. With no comma left, the end of the text stands in for one and i then passes the size,
  // ending the loop.
  while (i <= list.size()) {
    const std::size_t comma = std::min(list.find(',', i), list.size());
    std::string_view element = list.substr(i, comma - i);
    while (!element.empty() && IsWhite(element.front())) element.remove_prefix(1);
    while (!element.empty() && IsWhite(element.back())) element.remove_suffix(1);
    if (!element.empty()) {
      for (char c : element) {
        // Whitespace inside an element is not trimmed and is no token character, so "a b" fails
        // here. Elements before the bad one have already been passed to `each`.
        if (!Is(c, kTchar)) return false;
      }
      each(element);
    }
    i = comma + 1;
  }
  return true;
}

// A request target: origin-form, absolute-form or asterisk-form, of URI
// characters with well-formed percent escapes, in the path and the query
// alike. '#' is refused (a fragment is never sent), and so is ASCII outside
// URI characters ('"', '<', '>', '\\', '^', '`', '{', '|', '}'). Bytes above
// 0x7F are taken as they come: some clients send an account id that is not
// ASCII as raw UTF-8 in the path (the router decides what it names).
bool TargetAllowed(std::string_view method, std::string_view target) {
  if (target == "*") return method == "OPTIONS";
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (!Is(target[i], kUri)) return false;
    // The bounds test comes first, so an escape cut off by the end of the target, as in "/a%4", is
    // refused without reading past it.
    if (target[i] == '%' &&
        (i + 2 >= target.size() || !Is(target[i + 1], kHex) || !Is(target[i + 2], kHex))) {
      return false;
    }
  }
  // The target must not be empty here; ParseHeader refuses an empty one before calling.
  if (target.front() == '/') return true;
  // absolute-form: scheme ":" ..., the scheme a letter and then letters,
  // digits, "+", "-" and ".".
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return false;
    }
  }
  return true;
}

// Leaves `value` untouched on failure. Leading zeros are accepted, while signs, spaces and commas
// are not.
bool ParseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently: v * 10 + d fits
    // exactly when v is at most (max - d) / 10, rounded down.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

}  // namespace

// Faults not named here fall to 400, so a new Fault that needs another status must get its own
// case.
int H1Parser::StatusOf(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return 0;
    case Fault::kUnknownCoding:
      return 501;
    case Fault::kHeaderTooLarge:
    case Fault::kChunkMetadata:
    case Fault::kChunkLine:
      return 431;
    case Fault::kBodyTooLarge:
      return 413;
    default:
      return 400;
  }
}

// Clears the state of one request but keeps header_limit_. The body limit returns to kNoBodyLimit,
// so it has to be set again after the next header. trailer_text_ may keep old bytes, because it is
// read just as far as trailer_name_ says.
void H1Parser::Reset() {
  state_ = State::kMethod;
  fault_ = Fault::kNone;
  started_ = false;
  pos_ = 0;
  target_begin_ = target_end_ = version_begin_ = value_last_ = 0;
  span_ = {};
  spans_.clear();
  method_ = target_ = {};
  version_ = 11;
  fields_.clear();
  chunked_ = false;
  content_length_ = 0;
  keep_alive_ = false;
  body_limit_ = kNoBodyLimit;
  body_.clear();
  remaining_ = body_read_ = chunk_size_ = 0;
  chunk_digits_ = line_bytes_ = metadata_ = 0;
  trailer_name_ = trailer_value_ = trailer_ows_ = 0;
}

// Recording the fault makes it stick: later Parse calls return kFault and consume nothing until
// Reset.
H1Parser::Result H1Parser::Fail(Fault fault, std::size_t consumed) {
  fault_ = fault;
  return {Step::kFault, consumed};
}

H1Parser::Result H1Parser::Parse(std::string_view in) {
  if (fault_ != Fault::kNone) return {Step::kFault, 0};
  if (state_ == State::kDone) return {Step::kComplete, 0};
  // An empty input does not count as a start, so Started() stays false on a connection that has
  // sent nothing.
  if (!in.empty()) started_ = true;
  // Relies on the order of State: the header states are declared before kBodyStart and the body
  // states from it on.
  if (state_ < State::kBodyStart) return ParseHeader(in);
  return ParseBody(in);
}

std::string_view H1Parser::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameFieldName(f.name, name)) return f.value;
  }
  return {};
}

// Tells a field with an empty value from an absent one, which Find cannot, as it returns empty
// text for both.
bool H1Parser::Has(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameFieldName(f.name, name)) return true;
  }
  return false;
}

// Works through the header one byte at a time and keeps its place in pos_, so a header arriving in
// pieces is not scanned again. It stores offsets rather than views, because the caller's buffer
// may move between calls.
H1Parser::Result H1Parser::ParseHeader(std::string_view in) {
  for (; pos_ < in.size(); ++pos_) {
    // The index is compared before the byte is used, so a header of exactly header_limit_ bytes
    // still passes and the next byte is the one refused.
    if (pos_ >= header_limit_) return Fail(Fault::kHeaderTooLarge, 0);
    const char c = in[pos_];
    // Offsets are held in 32 bits, so the header limit has to stay within that range.
    const auto at = static_cast<std::uint32_t>(pos_);
    switch (state_) {
      case State::kMethod:
        // A space at position 0 falls through to the token test and fails, so the method cannot be
        // empty. An empty line ahead of the request line fails there too.
        if (c == ' ' && pos_ > 0) {
          state_ = State::kTarget;
          target_begin_ = at + 1;
        } else if (!Is(c, kTchar)) {
          return Fail(Fault::kRequestLine, 0);
        }
        break;
      case State::kTarget:
        if (c == ' ') {
          if (at == target_begin_) return Fail(Fault::kRequestLine, 0);
          // target_begin_ is one past the space, hence the - 1 for the method. In "GET /a "
          // target_begin_ is 4 and the second space is at 6: the method is bytes 0 to 2 and the
          // target bytes 4 and 5.
          if (!TargetAllowed(in.substr(0, target_begin_ - 1),
                             in.substr(target_begin_, at - target_begin_))) {
            return Fail(Fault::kTarget, 0);
          }
          target_end_ = at;
          version_begin_ = at + 1;
          state_ = State::kVersion;
        } else if (!Is(c, kVchar)) {
          return Fail(Fault::kRequestLine, 0);  // a control character
        }
        break;
      case State::kVersion: {
        if (c != '\r') {
          // Refuses the ninth byte at once instead of reading on to a CR that may be far away.
          if (at - version_begin_ >= 8) return Fail(Fault::kVersion, 0);
          break;
        }
        const std::string_view v = in.substr(version_begin_, at - version_begin_);
        const auto digit = [](char d) { return d >= '0' && d <= '9'; };
        if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' ||
            !digit(v[7])) {
          return Fail(Fault::kVersion, 0);
        }
        if (v != "HTTP/1.1" && v != "HTTP/1.0") return Fail(Fault::kVersionNotSupported, 0);
        version_ = v == "HTTP/1.0" ? 10 : 11;
        state_ = State::kRequestLF;
        break;
      }
      case State::kRequestLF:
        if (c != '\n') return Fail(Fault::kRequestLine, 0);
        state_ = State::kLineStart;
        break;
      case State::kLineStart:
        if (c == '\r') {
          state_ = State::kEndLF;
        } else if (IsWhite(c)) {
          // With no field stored yet, the whitespace stands before the first field; otherwise it
          // would continue the previous line.
          return Fail(spans_.empty() ? Fault::kField : Fault::kObsFold, 0);
        } else if (Is(c, kTchar)) {
          // Starts a span at the name's first byte. After "GET / HTTP/1.1\r\n", which is 16 bytes,
          // "Host: a" gives name 16, name_end 20, value 22 and value_end 23.
          span_ = {at, at, 0, 0};
          state_ = State::kName;
        } else {
          return Fail(Fault::kField, 0);
        }
        break;
      case State::kName:
        // Whitespace is no token character, so a space between the name and the colon is refused
        // below.
        if (c == ':') {
          span_.name_end = at;
          state_ = State::kValueOWS;
        } else if (!Is(c, kTchar)) {
          return Fail(Fault::kField, 0);
        }
        break;
      case State::kValueOWS:
        if (IsWhite(c)) break;
        // Start and end are both set here, so a field with nothing after the colon but whitespace
        // gets an empty value at its CR.
        span_.value = value_last_ = at;
        if (c == '\r') {
          state_ = State::kFieldLF;
          break;
        }
        if (!Is(c, kVchar)) return Fail(Fault::kField, 0);
        value_last_ = at + 1;
        state_ = State::kValue;
        break;
      case State::kValue:
        if (c == '\r') {
          state_ = State::kFieldLF;
        } else if (Is(c, kVchar)) {
          // Whitespace does not move value_last_. Inner spaces are taken in when a later visible
          // byte moves it past them, and trailing ones stay outside: "a b  " ends after the 'b'.
          value_last_ = at + 1;
        } else if (!IsWhite(c)) {
          return Fail(Fault::kField, 0);
        }
        break;
      case State::kFieldLF:
        if (c != '\n') return Fail(Fault::kField, 0);
        span_.value_end = value_last_;
        spans_.push_back(span_);
        state_ = State::kLineStart;
        break;
      case State::kEndLF: {
        if (c != '\n') return Fail(Fault::kField, 0);
        const std::size_t size = pos_ + 1;
        // Runs once the syntax is known to be good. The state moves on only if it succeeds, and
        // what is passed ends with the final LF, so body bytes already in `in` are not part of it.
        if (const Fault f = FinishHeader(in.substr(0, size)); f != Fault::kNone) {
          return Fail(f, 0);
        }
        state_ = State::kBodyStart;
        return {Step::kHeader, size};
      }
      default:
        return Fail(Fault::kRequestLine, 0);  // not reached: the header states are above
    }
  }
  // The buffer is used up and the limit reached without an end of header, so the refusal does not
  // wait for one more byte.
  if (pos_ >= header_limit_) return Fail(Fault::kHeaderTooLarge, 0);
  return {Step::kNeedMore, 0};
}

// Turns the stored offsets into views of `header`, then reads the fields that decide where the
// body ends and whether the connection stays open. The checks that need all fields together come
// after the loop, so field order does not matter to them.
H1Parser::Fault H1Parser::FinishHeader(std::string_view header) {
  method_ = header.substr(0, target_begin_ - 1);
  target_ = header.substr(target_begin_, target_end_ - target_begin_);
  fields_.clear();
  for (const Span& s : spans_) {
    fields_.push_back({header.substr(s.name, s.name_end - s.name),
                       header.substr(s.value, s.value_end - s.value)});
  }
  int hosts = 0;
  bool has_length = false, has_coding = false, bad_coding = false, close = false, keep = false;
  int codings = 0, chunked = 0;  // transfer codings listed, how many of them chunked
  bool chunked_last = false;
  for (const Field& f : fields_) {
    if (SameFieldName(f.name, "Host")) {
      ++hosts;
    } else if (SameFieldName(f.name, "Content-Length")) {
      std::uint64_t n = 0;
      // Values are compared as numbers: "5" and "05" agree, "5" and "6" do not. A list such as "5,
      // 5" in one field fails as it is not all digits.
      if (!ParseDecimal(f.value, n) || (has_length && n != content_length_)) {
        return Fault::kContentLength;
      }
      content_length_ = n;
      has_length = true;
    } else if (SameFieldName(f.name, "Transfer-Encoding")) {
      has_coding = true;
      // The counters carry over from field to field, so "gzip" in one field and "chunked" in the
      // next read as "gzip, chunked". Once a list is malformed, later ones are not read, as the
      // request is refused anyway.
      bad_coding = bad_coding || !ForEachToken(f.value, [&](std::string_view coding) {
                     chunked_last = SameFieldName(coding, "chunked");
                     ++codings;
                     chunked += chunked_last ? 1 : 0;
                   });
    } else if (SameFieldName(f.name, "Connection")) {
      const bool listed = ForEachToken(f.value, [&](std::string_view option) {
        close = close || SameFieldName(option, "close");
        keep = keep || SameFieldName(option, "keep-alive");
      });
      if (!listed) return Fault::kConnection;
    }
  }
  if (hosts > 1) return Fault::kHost;
  if (has_coding) {
    // A list that does not end in chunked or has it twice, a length beside it
    // or an HTTP/1.0 sender (which cannot know chunked): where the body ends
    // is in doubt.
    if (bad_coding || !chunked_last || chunked > 1 || has_length || version_ == 10) {
      return Fault::kTransferEncoding;
    }
    // The list is now known to end in its single chunked, so a count above one means another
    // coding stands before it. Testing this after the 400 cases keeps "chunked, gzip" a 400 while
    // "gzip, chunked" gets 501.
    if (codings > 1) return Fault::kUnknownCoding;
    chunked_ = true;
    content_length_ = 0;
  }
  // "close" wins when both options are listed.
  keep_alive_ = !close && (version_ == 11 || keep);
  return Fault::kNone;
}

// Called at the LF of each trailer field. Refuses names that would change the framing, adds the
// field to the total shared with the chunk extensions, and clears the counters for the next field.
H1Parser::Fault H1Parser::FinishTrailerField() {
  // trailer_name_ counts the whole name, but the array holds just its first 18 bytes, so the view
  // is cut to that. A longer name cannot be either of the two looked for, the longer of which has
  // 17.
  const std::string_view name(trailer_text_, std::min(trailer_name_, sizeof trailer_text_));
  if (trailer_name_ <= sizeof trailer_text_ &&
      (SameFieldName(name, "Content-Length") || SameFieldName(name, "Transfer-Encoding"))) {
    return Fault::kTrailer;
  }
  // The 4 stands for ": " and CRLF, whatever whitespace was sent: "X-A: 12" counts 3 + 2 + 4 = 9.
  metadata_ += trailer_name_ + trailer_value_ + 4;
  if (metadata_ > kChunkMetadataLimit) return Fault::kChunkMetadata;
  trailer_name_ = trailer_value_ = trailer_ows_ = 0;
  return Fault::kNone;
}

// Copies body data in blocks and takes the framing around chunks byte by byte. Its progress is
// kept in members, so input may be split at any byte.
H1Parser::Result H1Parser::ParseBody(std::string_view in) {
  std::size_t i = 0;
  if (state_ == State::kBodyStart) {
    // The first call after the header picks the kind of body. For chunked it goes straight on into
    // the loop with the same input.
    if (chunked_) {
      state_ = State::kChunkSize;
    } else if (content_length_ > body_limit_) {
      return Fail(Fault::kBodyTooLarge, 0);
    } else if (content_length_ == 0) {
      // Completes even on empty input, so a request without a body still needs one more Parse call
      // after kHeader.
      state_ = State::kDone;
      return {Step::kComplete, 0};
    } else {
      remaining_ = content_length_;
      // Within the limit the caller set (with none, the body grows as it comes).
      if (body_limit_ != kNoBodyLimit) body_.reserve(static_cast<std::size_t>(content_length_));
      state_ = State::kLength;
    }
  }
  while (i < in.size()) {
    if (state_ == State::kLength || state_ == State::kChunkData) {
      // The minimum is taken in 64 bits and narrowed afterwards: it is at most the input left, so
      // it fits size_t even where the declared length would not.
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(in.size() - i)));
      body_.append(in.data() + i, n);
      i += n;
      remaining_ -= n;
      // Data remains due, so the input has run out. remaining_ is above zero whenever these states
      // are entered, as empty bodies and the last chunk take other paths.
      if (remaining_ > 0) break;
      if (state_ == State::kLength) {
        state_ = State::kDone;
        return {Step::kComplete, i};
      }
      state_ = State::kChunkDataCR;
      continue;
    }
    const char c = in[i++];
    // These ranges rely on the order of State, so a new state has to be placed inside or outside
    // them on purpose.
    const bool line = state_ >= State::kChunkSize && state_ <= State::kChunkLF;
    const bool trailer = state_ >= State::kTrailerStart && state_ <= State::kTrailerEndLF;
    // Counts line ends and whitespace too, which metadata_ may leave out. It also bounds how far
    // metadata_ can grow before kChunkLF checks it.
    if ((line || trailer) && ++line_bytes_ > kChunkLineLimit) return Fail(Fault::kChunkLine, i);
    const bool in_ext = state_ >= State::kExt && state_ <= State::kExtQuotedPair;
    // The CR ends the extensions and is not counted. For "5;a=b\r\n" metadata_ grows by 4 and
    // line_bytes_ reaches 7.
    if (in_ext && c != '\r') ++metadata_;
    switch (state_) {
      case State::kChunkSize:
        if (Is(c, kHex)) {
          // Another digit shifts the size by four bits, so the top four must still be zero.
          // Sixteen F's pass, a seventeenth digit does not; leading zeros do no harm here.
          if (chunk_size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            return Fail(Fault::kChunk, i);
          }
          chunk_size_ = chunk_size_ << 4 | static_cast<std::uint64_t>(HexDigit(c));
          ++chunk_digits_;
          break;
        }
        if (chunk_digits_ == 0) return Fail(Fault::kChunk, i);
        // body_read_ never exceeds body_limit_, so the subtraction cannot wrap as a sum could.
        // With a limit of 10 and 6 bytes announced, a chunk of 5 is refused because 4 are left,
        // before any of its data is stored.
        if (chunk_size_ > body_limit_ - body_read_) return Fail(Fault::kBodyTooLarge, i);
        body_read_ += chunk_size_;
        state_ = State::kExt;
        --i;  // the byte starts the extensions or ends the line
        // The byte is read again in kExt, so its count is taken back to keep it from counting
        // twice.
        --line_bytes_;
        break;
      case State::kExt:  // after the size or an extension: BWS ";" or the line's end
        if (c == '\r') {
          state_ = State::kChunkLF;
        } else if (c == ';') {
          state_ = State::kExtNameBWS;
        } else if (IsWhite(c)) {
          state_ = State::kExtBWS;
        } else {
          return Fail(Fault::kChunk, i);
        }
        break;
      // Whitespace here must lead to another ';', so "5 " followed by CR is refused.
      case State::kExtBWS:
        if (c == ';') {
          state_ = State::kExtNameBWS;
        } else if (!IsWhite(c)) {
          return Fail(Fault::kChunk, i);
        }
        break;
      case State::kExtNameBWS:
        if (Is(c, kTchar)) {
          state_ = State::kExtName;
        } else if (!IsWhite(c)) {
          return Fail(Fault::kChunk, i);
        }
        break;
      case State::kExtName:
        if (c == '\r') {
          state_ = State::kChunkLF;
        } else if (c == ';') {
          state_ = State::kExtNameBWS;
        } else if (c == '=') {
          state_ = State::kExtValueBWS;
        } else if (IsWhite(c)) {
          state_ = State::kExtAfterName;
        } else if (!Is(c, kTchar)) {
          return Fail(Fault::kChunk, i);
        }
        break;
      // Whitespace after a name may lead to '=' or ';' but not to the line's end.
      case State::kExtAfterName:
        if (c == ';') {
          state_ = State::kExtNameBWS;
        } else if (c == '=') {
          state_ = State::kExtValueBWS;
        } else if (!IsWhite(c)) {
          return Fail(Fault::kChunk, i);
        }
        break;
      // A value is required once '=' was seen: a CR or ';' here is refused, while an empty quoted
      // string is accepted.
      case State::kExtValueBWS:
        if (c == '"') {
          state_ = State::kExtQuoted;
        } else if (Is(c, kTchar)) {
          state_ = State::kExtToken;
        } else if (!IsWhite(c)) {
          return Fail(Fault::kChunk, i);
        }
        break;
      case State::kExtToken:
        if (c == '\r') {
          state_ = State::kChunkLF;
        } else if (c == ';') {
          state_ = State::kExtNameBWS;
        } else if (IsWhite(c)) {
          state_ = State::kExtBWS;
        } else if (!Is(c, kTchar)) {
          return Fail(Fault::kChunk, i);
        }
        break;
      // ';' is ordinary text inside the quotes. The closing quote returns to kExt, which expects a
      // separator or the line's end.
      case State::kExtQuoted:
        if (c == '"') {
          state_ = State::kExt;
        } else if (c == '\\') {
          state_ = State::kExtQuotedPair;
        } else if (!Is(c, kQdtext)) {
          return Fail(Fault::kChunk, i);
        }
        break;
      // The byte after a backslash is taken as text, so an escaped quote does not close the
      // string. Control characters other than HTAB are still refused.
      case State::kExtQuotedPair:
        if (!Is(c, kVchar) && !IsWhite(c)) return Fail(Fault::kChunk, i);
        state_ = State::kExtQuoted;
        break;
      case State::kChunkLF:
        if (c != '\n') return Fail(Fault::kChunk, i);
        if (metadata_ > kChunkMetadataLimit) return Fail(Fault::kChunkMetadata, i);
        // Starts the count afresh for the next chunk line, or once for the whole trailer section:
        // nothing resets it between trailer fields.
        line_bytes_ = 0;
        // A size of zero marks the last chunk, which has no data and no CRLF of its own; the
        // trailer section follows directly.
        if (chunk_size_ == 0) {
          state_ = State::kTrailerStart;
        } else {
          remaining_ = chunk_size_;
          state_ = State::kChunkData;
        }
        chunk_size_ = 0;
        chunk_digits_ = 0;
        break;
      // The data must be followed by CRLF at exactly the announced length, so a chunk longer than
      // its size line said is caught here.
      case State::kChunkDataCR:
        if (c != '\r') return Fail(Fault::kChunk, i);
        state_ = State::kChunkDataLF;
        break;
      case State::kChunkDataLF:
        if (c != '\n') return Fail(Fault::kChunk, i);
        state_ = State::kChunkSize;
        break;
      case State::kTrailerStart:
        if (c == '\r') {
          state_ = State::kTrailerEndLF;
        } else if (Is(c, kTchar)) {
          trailer_text_[0] = c;
          trailer_name_ = 1;
          state_ = State::kTrailerName;
        } else {
          return Fail(Fault::kTrailer, i);  // obs-fold among them too
        }
        break;
      case State::kTrailerName:
        if (c == ':') {
          state_ = State::kTrailerOWS;
        } else if (Is(c, kTchar)) {
          // Bytes past the array are counted but not stored, so a long name cannot overrun it and
          // still weighs in full against the limit.
          if (trailer_name_ < sizeof trailer_text_) trailer_text_[trailer_name_] = c;
          ++trailer_name_;
        } else {
          return Fail(Fault::kTrailer, i);
        }
        break;
      case State::kTrailerOWS:
      case State::kTrailerValue:
        if (c == '\r') {
          state_ = State::kTrailerLF;
        } else if (Is(c, kVchar)) {
          // Whitespace held back in trailer_ows_ is added once a visible byte follows. For "a  b"
          // the 'a' adds 1 and the 'b' adds 2 + 1, making 4; whitespace before the value or after
          // it is not added.
          trailer_value_ += trailer_ows_ + 1;
          trailer_ows_ = 0;
          state_ = State::kTrailerValue;
        } else if (!IsWhite(c)) {
          return Fail(Fault::kTrailer, i);
        } else if (state_ == State::kTrailerValue) {
          ++trailer_ows_;
        }
        break;
      case State::kTrailerLF:
        if (c != '\n') return Fail(Fault::kTrailer, i);
        if (const Fault f = FinishTrailerField(); f != Fault::kNone) return Fail(f, i);
        state_ = State::kTrailerStart;
        break;
      case State::kTrailerEndLF:
        if (c != '\n') return Fail(Fault::kTrailer, i);
        state_ = State::kDone;
        // i is one past the final LF, so bytes of a following request in `in` stay with the
        // caller.
        return {Step::kComplete, i};
      default:
        return Fail(Fault::kChunk, i);  // not reached: the body states are above
    }
  }
  // The loop leaves this way with all of `in` used, so i equals its size.
  return {Step::kNeedMore, i};
}

}  // namespace zandrel::http
