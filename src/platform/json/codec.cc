#include "platform/json/codec.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace zandrel::json {
namespace {

const boost::json::value& V(const Node& n) { return reinterpret_cast<const boost::json::value&>(n); }
const Node& N(const boost::json::value& v) { return reinterpret_cast<const Node&>(v); }

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length,
// or -1 with length 1 for a byte that does not start a valid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
std::pair<long, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    long r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    long r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

struct Document::Impl {
  boost::json::value root;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

bool Document::Parse(std::string_view text, std::string& err) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // read as U+FFFD, like the writer
  opt.max_depth = 64;
  boost::system::error_code ec;
  impl_->root = boost::json::parse(text, ec, {}, opt);
  if (ec) {
    err = "json: " + ec.message();
    if (text.empty()) err = "json: unexpected end of JSON input";
    return false;
  }
  return true;
}

const Node& Document::Root() const { return N(impl_->root); }

namespace detail {

Kind KindOf(const Node& n) {
  switch (V(n).kind()) {
    case boost::json::kind::null: return Kind::kNull;
    case boost::json::kind::bool_: return Kind::kBool;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return Kind::kNumber;
    case boost::json::kind::string: return Kind::kString;
    case boost::json::kind::array: return Kind::kArray;
    case boost::json::kind::object: return Kind::kObject;
  }
  return Kind::kNull;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

std::string StringOf(const Node& n) {
  std::string_view s = V(n).get_string();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [rune, len] = DecodeRune(s, i);
    if (rune < 0) {
      out += kReplacement;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool IntegerOf(const Node& n, std::int64_t& out) {
  const auto& v = V(n);
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

std::size_t Size(const Node& n) {
  const auto& v = V(n);
  if (v.is_array()) return v.get_array().size();
  if (v.is_object()) return v.get_object().size();
  return 0;
}

const Node& ElementAt(const Node& n, std::size_t i) { return N(V(n).get_array()[i]); }

std::string_view KeyAt(const Node& n, std::size_t i) {
  return (V(n).get_object().begin() + static_cast<std::ptrdiff_t>(i))->key();
}

const Node& ValueAt(const Node& n, std::size_t i) {
  return N((V(n).get_object().begin() + static_cast<std::ptrdiff_t>(i))->value());
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, len] = DecodeRune(s, i);
    if (rune < 0) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace detail
}  // namespace zandrel::json
