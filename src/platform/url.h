#pragma once
// The forms of URL parts the agent puts into the URLs it writes: a host with
// an optional port (a request's Host) and an absolute http or https base URL
// (a setting). Only what these checks accept is ever copied into a reply, so
// a reply cannot carry a forged or oversized authority. And the percent
// escapes of paths and queries, both ways. Stateless; any thread may call.
#include <cstddef>
#include <string>
#include <string_view>

namespace zandrel::url {

// Bytes of a host with its port at most (a DNS name has at most 253).
inline constexpr std::size_t kMaxAuthority = 255;
// Bytes of a base URL at most.
inline constexpr std::size_t kMaxBaseUrl = 1024;

// True for `host[":" port]` of at most kMaxAuthority bytes, where host is a
// registered name (RFC 3986 reg-name: letters, digits, "-._~", the
// sub-delimiters and percent escapes; not empty), or an IPv6 address in
// brackets (no zone), and port is 1 to 5 digits up to 65535. A dotted IPv4
// address is a registered name by that grammar. User information, a path, a
// query, blanks and quotes are never part of it.
bool IsHostAndPort(std::string_view authority);

// True for "http://" or "https://" (scheme in any case), an authority as
// IsHostAndPort takes it, then an optional path of RFC 3986 path characters
// (percent escapes well formed), with no query or fragment, of at most
// kMaxBaseUrl bytes in all.
bool IsBaseUrl(std::string_view url);

// Percent-decodes `text` into `out` (cleared first); false on a "%" not
// followed by two hexadecimal digits. "+" stays "+". For a request's path.
bool PercentDecode(std::string_view text, std::string& out);

// Decodes a query component as forms write it: "+" is a space, and a "%" not
// followed by two hexadecimal digits stays as it is (never an error).
std::string DecodeQueryComponent(std::string_view text);

// Appends `text` to `out` with every byte but the unreserved ones (letters,
// digits, "-._~") written as "%XX" (upper-case hexadecimal): one path
// segment, whatever `text` holds.
void AppendPercentEncoded(std::string& out, std::string_view text);

}  // namespace zandrel::url
