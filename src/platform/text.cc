/*
 * Turns untrusted bytes into one-line text and compares strings by ASCII case. Printable sends
 * each byte through Append, which either copies it or writes an escape, and applies the limit in
 * one of two ways. The case helpers fold byte by byte with AsciiLower, and the prefix test builds
 * on the equality test.
 */
#include "platform/text.h"

namespace zandrel::text {
namespace {

// Takes an unsigned char so that UTF-8 bytes from 0x80 up don't compare as negative and count as
// controls.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Appends the printable form of `c` to `out`.
void Append(std::string& out, unsigned char c, Tabs tabs) {
  if (!IsControl(c) || (tabs == Tabs::kKept && c == '\t')) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\x";
      // Byte 0x1B gives the digits 1 and b, so "\x1b".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace

std::string Printable(std::string_view text, std::size_t limit, Cut cut, Tabs tabs) {
  std::string out;
  if (cut == Cut::kQuiet) {
    std::string piece;
    for (unsigned char c : text) {
      piece.clear();
      Append(piece, c, tabs);
      // Measures the escaped form: with limit 3, "ab" and a newline give "ab", since the two-byte
      // escape would make 4.
      if (out.size() + piece.size() > limit) break;
      out += piece;
    }
    return out;
  }
  std::size_t keep = text.size();
  if (keep > limit) {
    // With limit 4, "abc", a two-byte character and "d" keep 3 bytes and report 3 more.
    keep = limit;
    // Back up to the start of a UTF-8 sequence, so no character is split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  out.reserve(keep + 16);
  for (std::size_t i = 0; i < keep; ++i) Append(out, static_cast<unsigned char>(text[i]), tabs);
  if (keep < text.size()) out += "...(" + std::to_string(text.size() - keep) + " more bytes)";
  return out;
}

std::string WhatOf(const std::exception_ptr& e) {
  try {
    // Rethrowing is how the stored type is recovered; `e` must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace zandrel::text
