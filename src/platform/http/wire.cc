/*
 * Builds and parses the text of HTTP/1.x messages around a few free functions. On the way in,
 * SplitTarget cuts a request target into host, path and raw query and hands the path to
 * DecodePath. On the way out, WriteResponse turns a finished ResponseWriter into one string,
 * taking its phrase from Reason and its date from the caller. What outlives a call is a per-thread
 * date cache and a process-wide id prefix and counter, so no order of calls is needed.
 */
#include "platform/http/wire.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/url.h"

namespace zandrel::http {
namespace wire {

// The reference is to this thread's cached string: a later call on the same thread may rewrite it,
// so copy the text to keep it longer or pass it to another thread.
const std::string& HttpDate() {
  thread_local std::time_t made = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    // gmtime_r fills the local tm, whereas gmtime would share one static buffer between threads.
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    made = now;
  }
  return text;
}

bool WellFormedRequestId(std::string_view id) {
  // The empty check is needed because all_of is true for an empty range; the length check comes
  // first so that an overlong id is never scanned.
  if (id.empty() || id.size() > kRequestIdLimit) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string NewRequestId() {
  // Drawn once: initialization of a function-local static is thread-safe, so concurrent first
  // callers all see the same value.
  static const std::uint32_t run = [] {
    std::random_device source;
    return static_cast<std::uint32_t>(source());
  }();
  static std::atomic<std::uint64_t> next{1};
  // Eight digits for the 32-bit part, the dash, at most 16 digits for the 64-bit counter, and the
  // terminating null. With run = 42 the first id is "0000002a-1".
  char text[8 + 1 + 16 + 1];
  const int n = std::snprintf(text, sizeof text, "%08x-%llx", run,
                              static_cast<unsigned long long>(next.fetch_add(1)));
  return std::string(text, static_cast<std::size_t>(n));
}

// The views refer to string literals, so they stay valid for the life of the program.
std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 444:
      return "Connection Closed Without Response";
    case 451:
      return "Unavailable For Legal Reasons";
    case 499:
      return "Client Closed Request";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    case 599:
      return "Network Connect Timeout Error";
    default:
      return "<unknown-status>";
  }
}

bool WriteResponse(std::string& out, const ResponseWriter& w, unsigned version, bool keep_alive,
                   bool head, std::string_view date) {
  const Headers& fields = w.Header();
  // Each field needs its own bit in the 64-bit mask `written` below; a larger index would make the
  // shifts undefined.
  if (fields.Size() > 64) return false;
  bool has_type = false;
  // All refusals happen in this pass, before `out` is touched. It also learns whether a
  // Content-Type is set, which the default further down depends on.
  for (std::size_t i = 0; i < fields.Size(); ++i) {
    const std::string_view name = fields.Name(i);
    if (SameFieldName(name, "Connection") || SameFieldName(name, "Transfer-Encoding")) return false;
    has_type = has_type || SameFieldName(name, "Content-Type");
  }
  const int status = w.Status();
  out.clear();
  out.reserve(256 + w.Body().size());
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += Reason(status);
  out += "\r\n";
  const auto put = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  // Fields of one name stay together, in the place of the first of them.
  std::uint64_t written = 0;  // bit j: field j went out beside an earlier one of its name
  // For fields A, B, A the first round writes fields 0 and 2 and sets bit 2 (written = 4), the
  // second writes B, and the third skips field 2. Order among fields of one name is kept.
  for (std::size_t i = 0; i < fields.Size(); ++i) {
    if ((written >> i) & 1) continue;
    const std::string_view name = fields.Name(i);
    if (SameFieldName(name, "Date") || SameFieldName(name, "Content-Length")) continue;
    put(name, fields.Value(i));
    for (std::size_t j = i + 1; j < fields.Size(); ++j) {
      if (((written >> j) & 1) || !SameFieldName(fields.Name(j), name)) continue;
      put(fields.Name(j), fields.Value(j));
      written |= std::uint64_t{1} << j;
    }
  }
  put("Date", date);
  if (!w.Body().empty() && !has_type) put("Content-Type", "text/plain; charset=utf-8");
  // The length is that of the body even when `head` leaves the body out, so a HEAD reply announces
  // what GET would send.
  put("Content-Length", std::to_string(w.Body().size()));
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only the departure from
  // each default is written.
  if (version == 11 && !keep_alive) put("Connection", "close");
  if (version == 10 && keep_alive) put("Connection", "keep-alive");
  out += "\r\n";
  if (!head) out += w.Body();
  return true;
}

bool SplitTarget(Request& r) {
  std::string_view target = r.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    target.remove_prefix(target.find("//") + 2);
    auto slash = target.find_first_of("/?");
    r.host = std::string(target.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path. Only the
  // first '?' splits: "/a?b?c" gives the query "b?c", stored still encoded.
  auto q = target.find('?');
  if (q != std::string_view::npos) {
    r.raw_query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  return DecodePath(target, r.path);
}

bool DecodePath(std::string_view in, std::string& out) { return url::PercentDecode(in, out); }

// `port` is set only on success, but `host` may already be overwritten when an error is returned.
std::string SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon is the candidate separator; an earlier one is legal only inside brackets.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return "missing port in address";
  std::size_t after_host = 0;  // where a "]" may no longer appear
  if (!address.empty() && address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string::npos) return "missing ']' in address";
    if (end + 1 == address.size()) return "missing port in address";
    // The closing bracket must sit right before the last colon. In "[::1]:80" the bracket is at 4
    // and the colon at 5, giving "::1" and "80"; "[::1]:80:90" has its last colon at 8 and is
    // refused for too many colons.
    if (end + 1 != colon) {
      return address[end + 1] == ':' ? "too many colons in address" : "missing port in address";
    }
    host = address.substr(1, end - 1);
    if (address.find('[', 1) != std::string::npos) return "unexpected '[' in address";
    // The search for a stray ']' starts past the bracket that closes the host, which would
    // otherwise be found itself.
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
  // Without a known finite limit there is nothing to hold the cap below, so `configured` is
  // returned as it is.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return configured;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // The comparison guards the unsigned subtraction from wrapping round. With a soft limit of 1024
  // and a reserve of 100, a configured 5000 becomes 924 and 500 stays 500; a soft limit of 64
  // gives 1.
  return std::max<std::size_t>(1, std::min(configured, soft > reserve ? soft - reserve : 1));
}

}  // namespace wire
}  // namespace zandrel::http
