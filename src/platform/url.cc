/*
 * Checks the host, port and base URL forms, and converts percent escapes in both directions.
 * IsBaseUrl strips the scheme, hands everything up to the first slash to IsHostAndPort, and checks
 * the remaining path itself. Both checks rely on AllOf for character sets and escapes. The two
 * decoders differ on malformed escapes: one fails, the other keeps the text.
 */
#include "platform/url.h"

#include <arpa/inet.h>

#include <string>

#include "platform/text.h"

namespace zandrel::url {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHex(char c) { return text::HexValue(c) >= 0; }
bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsUnreservedOrSubDelim(char c) {
  return IsAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Characters of `text` are `allowed` ones or well-formed percent escapes.
template <class Allowed>
bool AllOf(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside `text`: "%4" fails at i = 0 because 0 + 2 reaches its size.
      // The bounds test comes first, so the reads after it stay in range.
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

bool IsPort(std::string_view port) {
  // Five digits give at most 99999, so `value` can't overflow before the range test. Leading zeros
  // are accepted within that length.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool IsIpv6(std::string_view text) {
  // The character filter also rejects a NUL byte, at which c_str() would otherwise end early and
  // let inet_pton accept just the front part.
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
    return false;
  unsigned char address[16];
  return ::inet_pton(AF_INET6, std::string(text).c_str(), address) == 1;
}

}  // namespace

bool IsHostAndPort(std::string_view authority) {
  if (authority.empty() || authority.size() > kMaxAuthority) return false;
  std::string_view host = authority;
  std::string_view rest;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !IsIpv6(authority.substr(1, close - 1))) return false;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    // Splits at the first colon, so "a:80:90" leaves ":80:90" and IsPort refuses the second colon.
    // An unbracketed "::1" fails on its empty host.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (host.empty() || !AllOf(host, IsUnreservedOrSubDelim)) return false;
  }
  // A colon with nothing after it is refused, since IsPort takes no empty port.
  return rest.empty() || (rest.front() == ':' && IsPort(rest.substr(1)));
}

bool IsBaseUrl(std::string_view url) {
  if (url.size() > kMaxBaseUrl) return false;
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    // At most one scheme can match, as they differ at the fifth character; `rest` stays empty when
    // neither does or nothing follows.
    if (text::StartsWithIgnoringCase(url, scheme)) rest = url.substr(scheme.size());
  }
  if (rest.empty()) return false;
  const std::size_t slash = rest.find('/');
  if (!IsHostAndPort(rest.substr(0, slash))) return false;
  if (slash == std::string_view::npos) return true;
  return AllOf(rest.substr(slash), [](char c) {
    return IsUnreservedOrSubDelim(c) || c == ':' || c == '@' || c == '/';
  });
}

bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = text::HexValue(text[i + 1]), lo = text::HexValue(text[i + 2]);
    // On failure `out` keeps what was decoded so far, so callers must check the result before
    // using it.
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string DecodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out += static_cast<char>(text::HexValue(text[i + 1]) * 16 + text::HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void AppendPercentEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    if (IsUnreserved(ch)) {
      out += ch;
      continue;
    }
    // Unsigned before the shift, so that a byte such as 0xC3 indexes kHex with 12 and 3, giving
    // "%C3", and never with a negative number.
    const auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

}  // namespace zandrel::url
