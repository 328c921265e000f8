#pragma once
// The server's text work that needs no network library: the listen address,
// request paths, the Date header, request ids, the bytes of a reply and the
// descriptor budget. Used by the server's own files. Stateless; any thread
// may call.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/types.h"

namespace zandrel::http::wire {

// The current time in the form of the Date header; the text is made once per
// second per thread.
const std::string& HttpDate();

// A request id a client may choose (its X-Request-Id field): 1 to
// kRequestIdLimit characters of [A-Za-z0-9._-].
inline constexpr std::size_t kRequestIdLimit = 64;
bool WellFormedRequestId(std::string_view id);

// A request id unique within the process and, by a random part drawn at the
// first call, across its restarts: 8 hex digits, '-', a hex counter.
std::string NewRequestId();

// The reason phrase of a status code ("Not Found"), "<unknown-status>" for a
// code without one.
std::string_view Reason(int status);

// Writes the whole reply of `w` into `out` (replacing its contents) as the
// server sends it: the status line of `version` (10 or 11), the writer's
// fields in their order with fields of one name kept together after the
// first, then Date (`date`), a text/plain Content-Type when the body is not
// empty and none was set, Content-Length, and Connection when `keep_alive`
// needs saying for the version; the body unless `head`. Any Date or
// Content-Length of the writer is replaced by the server's own. Returns false,
// with `out` unspecified, when the writer sets Connection or
// Transfer-Encoding, or more than 64 fields: such a reply takes the general
// path.
bool WriteResponse(std::string& out, const ResponseWriter& w, unsigned version, bool keep_alive,
                   bool head, std::string_view date);

// Percent-decodes a path; false on a malformed escape.
bool DecodePath(std::string_view in, std::string& out);

// Fills r.path and r.raw_query from r.target, and r.host from an absolute
// target ("http://host/..."); false when the path has a malformed escape.
bool SplitTarget(Request& r);

// Splits "host:port" as Go's net.SplitHostPort does: a host containing a
// colon must be bracketed ("[::1]:80"); brackets elsewhere are refused.
// Returns the reason on failure ("missing port in address", "too many colons
// in address", ...), empty text on success.
std::string SplitHostPort(const std::string& address, std::string& host, std::string& port);

// The connection cap in force: `configured`, held below the soft descriptor
// limit (RLIMIT_NOFILE) less `reserve`; at least 1.
std::size_t ConnectionCap(std::size_t configured, std::size_t reserve);

}  // namespace zandrel::http::wire
