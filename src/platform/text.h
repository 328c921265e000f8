#pragma once
// Text from outside (a request, a peer, the database, an exception) made fit
// for one line of output: it can neither break nor forge a line; and the
// ASCII letter case and hexadecimal digits of protocol text (header names,
// keywords, media types, escapes), which no locale may change. Stateless;
// any thread may call.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace zandrel::text {

inline constexpr std::size_t kValueLimit = 256;  // bytes of one outside value

// What becomes of text past the limit.
enum class Cut {
  // `limit` counts bytes of `text`; the cut backs up to the start of a UTF-8
  // sequence and the rest is replaced by the marker "...(N more bytes)".
  kMarked,
  // `limit` counts bytes of the result; what does not fit (an escape is never
  // split) is left out without a marker.
  kQuiet,
};

enum class Tabs { kEscaped, kKept };

// `text` with "\n", "\r", "\t" and the other C0 control characters and DEL
// written as "\n", "\r", "\t" and "\xNN" (tabs left as they are with
// Tabs::kKept), cut as `cut` says.
std::string Printable(std::string_view text, std::size_t limit = kValueLimit,
                      Cut cut = Cut::kMarked, Tabs tabs = Tabs::kEscaped);

// What a caught exception says: its what(), or "unknown exception" for one
// not derived from std::exception. Raw: pass it through Printable.
std::string WhatOf(const std::exception_ptr& e);

// ASCII letter case: "A" to "Z" fold to "a" to "z"; every other byte (UTF-8
// sequences among them) is kept as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLowered(std::string_view text);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zandrel::text
