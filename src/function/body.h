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
  std::string err;
  if (json::Read(r.body, out, err)) return true;
  log::PrintLine("Unmarshal err, " + err);
  return false;
}

}  // namespace zandrel::function
