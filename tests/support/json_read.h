#pragma once
// The codec's case tables read into a record they declare and keep the
// reason apart: json::ReadInto's Result unpacked into that form.
#include <string>
#include <string_view>

#include "platform/json/codec.h"

namespace zandrel::test {

template <class T>
bool ReadInto(std::string_view text, T& out, std::string& err, json::ReadMemory& memory) {
  const Result<void> read = json::ReadInto(text, out, memory);
  if (!read) err = read.Err().Text();
  return read.Ok();
}

template <class T>
bool ReadInto(std::string_view text, T& out, std::string& err) {
  json::ReadMemory memory{json::ReadBudget(text.size())};
  return ReadInto(text, out, err, memory);
}

}  // namespace zandrel::test
