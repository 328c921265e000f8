#pragma once
// Lines on standard output and standard error. Each line is handed to the
// system whole, under one process-wide lock, so lines of concurrent requests
// never interleave mid-line. Any thread may call these.
//
// Text from outside (a request, a peer, the database) can hold anything, so
// PrintLine and PrintErrLine never write it raw: control characters are
// escaped and a line is cut at kLineLimit bytes (see Printable). Handlers pass
// each outside value through Printable as well, so one value is cut at
// kValueLimit bytes and the rest of its line stays readable.
#include <cstddef>
#include <string>
#include <string_view>

namespace zandrel::log {

inline constexpr std::size_t kValueLimit = 256;       // bytes of one outside value
inline constexpr std::size_t kLineLimit = 16 * 1024;  // bytes of one printed line

// `text` in a form that cannot break or forge a line: "\n", "\r", "\t" and
// the other C0 control characters and DEL written as "\n", "\r", "\t" and
// "\xNN"; past `limit` bytes (never inside a UTF-8 sequence) the rest is
// replaced by the marker "...(N more bytes)".
std::string Printable(std::string_view text, std::size_t limit = kValueLimit);

// Printable(text, kLineLimit) with tabs kept: the message of a log line,
// whose labels may begin with a tab.
std::string PrintableLogText(std::string_view text);

// Writes Printable(text, kLineLimit) followed by a newline to standard output.
void PrintLine(std::string_view text);

// Writes Printable(text, kLineLimit) followed by a newline to standard error.
void PrintErrLine(std::string_view text);

// A line that ends the start (or the process): PrintLine and PrintErrLine, so
// that it shows with the progress lines and in a service manager's error view.
void PrintFatalLine(std::string_view text);

// Writes `text` exactly as given to standard error; only for the program's
// own texts (usage, option errors).
void PrintErrRaw(std::string_view text);

}  // namespace zandrel::log
