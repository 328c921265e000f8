#pragma once
// Reading a request body into its record, the first step of every handler
// that takes a body.
#include <string>

#include "log/console.h"
#include "platform/http/types.h"
#include "platform/json/codec.h"

namespace zandrel::function {

// Reads the body of `r` as JSON into a fresh `out`. When the body cannot be
// read, prints "Unmarshal err, <reason>" and returns false; the caller then
// writes its empty reply.
template <class T>
bool ReadBody(const http::Request& r, T& out) {
  Result<T> read = json::Read<T>(r.body);
  if (!read) {
    log::PrintLine("Unmarshal err, " + read.Err().Text());
    return false;
  }
  out = std::move(*read);
  return true;
}

}  // namespace zandrel::function
