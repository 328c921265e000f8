#pragma once
// Lines on standard output and standard error. Each line is handed to the
// system whole, under one process-wide lock, so lines of concurrent requests
// never interleave mid-line. Any thread may call these.
//
// Text from outside (a request, a peer, the database) can hold anything, so
// PrintLine and PrintErrLine never write it raw: control characters are
// escaped and a line is cut at kLineLimit bytes (see text::Printable).
// Handlers pass each outside value through Printable as well, so one value is
// cut at kValueLimit bytes and the rest of its line stays readable.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace zandrel::log {

using text::kValueLimit;                              // bytes of one outside value
inline constexpr std::size_t kLineLimit = 16 * 1024;  // bytes of one printed line

// Printable(text) is the value's form in a line; Printable(text, limit) cuts
// it at `limit` bytes instead.
using text::Printable;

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
