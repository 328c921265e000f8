#include "platform/url.h"

#include <arpa/inet.h>

#include <string>

namespace zandrel::url {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreservedOrSubDelim(char c) {
  return IsAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Characters of `text` are `allowed` ones or well-formed percent escapes.
template <class Allowed>
bool AllOf(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

bool IsPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool IsIpv6(std::string_view text) {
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
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (host.empty() || !AllOf(host, IsUnreservedOrSubDelim)) return false;
  }
  return rest.empty() || (rest.front() == ':' && IsPort(rest.substr(1)));
}

bool IsBaseUrl(std::string_view url) {
  if (url.size() > kMaxBaseUrl) return false;
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() < scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == scheme[i];
    }
    if (same) rest = url.substr(scheme.size());
  }
  if (rest.empty()) return false;
  const std::size_t slash = rest.find('/');
  if (!IsHostAndPort(rest.substr(0, slash))) return false;
  if (slash == std::string_view::npos) return true;
  return AllOf(rest.substr(slash), [](char c) {
    return IsUnreservedOrSubDelim(c) || c == ':' || c == '@' || c == '/';
  });
}

}  // namespace zandrel::url
