#pragma once
// Lines on standard output and standard error. Each line is handed to the
// system whole, under one process-wide lock, so lines of concurrent requests
// never interleave mid-line. Any thread may call these.
#include <string_view>

namespace zandrel::log {

// Writes `text` followed by a newline to standard output.
void PrintLine(std::string_view text);

// Writes `text` exactly as given (no newline added) to standard output.
void PrintRaw(std::string_view text);

// Writes `text` followed by a newline to standard error.
void PrintErrLine(std::string_view text);

// Writes `text` exactly as given to standard error.
void PrintErrRaw(std::string_view text);

}  // namespace zandrel::log
