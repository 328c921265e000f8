#pragma once
// The server's text work that needs no network library: the listen address,
// request paths, the Date header and the descriptor budget. Used by
// server.cc only. Stateless; any thread may call.
#include <cstddef>
#include <string>
#include <string_view>

namespace zandrel::http::wire {

// The current time in the form of the Date header.
std::string HttpDate();

// Percent-decodes a path; false on a malformed escape.
bool DecodePath(std::string_view in, std::string& out);

// Splits "host:port" as Go's net.SplitHostPort does: a host containing a
// colon must be bracketed ("[::1]:80"); brackets elsewhere are refused.
// Returns the reason on failure ("missing port in address", "too many colons
// in address", ...), empty text on success.
std::string SplitHostPort(const std::string& address, std::string& host, std::string& port);

// The connection cap in force: `configured`, held below the soft descriptor
// limit (RLIMIT_NOFILE) less `reserve`; at least 1.
std::size_t ConnectionCap(std::size_t configured, std::size_t reserve);

}  // namespace zandrel::http::wire
