#include "platform/http/wire.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "platform/http/server.h"
#include "platform/json/codec.h"
#include "platform/record.h"

namespace zandrel::http {
namespace {

// The server's own error body, {"error":{"errorCode":"1","errorInfo":...}}.
struct ErrorDetail {
  std::string ErrorCode;
  std::string ErrorInfo;
  static constexpr auto Fields() {
    return std::tuple{record::F("ErrorCode", "errorCode", "", &ErrorDetail::ErrorCode),
                      record::F("ErrorInfo", "errorInfo", "", &ErrorDetail::ErrorInfo)};
  }
};
struct ErrorReply {
  ErrorDetail Error;
  static constexpr auto Fields() {
    return std::tuple{record::F("Error", "error", "", &ErrorReply::Error)};
  }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ErrorBody(std::string_view info) {
  return json::Write(ErrorReply{{"1", std::string(info)}});
}

std::string OneLine(std::string_view text, std::size_t limit) {
  std::string out;
  for (unsigned char c : text) {
    char piece[5] = {static_cast<char>(c), 0, 0, 0, 0};
    if (c == '\n') {
      std::snprintf(piece, sizeof piece, "\\n");
    } else if (c == '\r') {
      std::snprintf(piece, sizeof piece, "\\r");
    } else if (c == '\t') {
      std::snprintf(piece, sizeof piece, "\\t");
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(piece, sizeof piece, "\\x%02x", c);
    }
    const std::size_t n = std::char_traits<char>::length(piece);
    if (out.size() + n > limit) break;
    out.append(piece, n);
  }
  return out;
}

namespace wire {

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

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

std::string SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return "missing port in address";
  std::size_t after_host = 0;  // where a "]" may no longer appear
  if (!address.empty() && address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string::npos) return "missing ']' in address";
    if (end + 1 == address.size()) return "missing port in address";
    if (end + 1 != colon) {
      return address[end + 1] == ':' ? "too many colons in address" : "missing port in address";
    }
    host = address.substr(1, end - 1);
    if (address.find('[', 1) != std::string::npos) return "unexpected '[' in address";
    after_host = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return "too many colons in address";
    if (address.find('[') != std::string::npos) return "unexpected '[' in address";
  }
  if (address.find(']', after_host) != std::string::npos) return "unexpected ']' in address";
  port = address.substr(colon + 1);
  return "";
}

std::size_t ConnectionCap(std::size_t configured, std::size_t reserve) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return configured;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return std::max<std::size_t>(1, std::min(configured, soft > reserve ? soft - reserve : 1));
}

}  // namespace wire
}  // namespace zandrel::http
