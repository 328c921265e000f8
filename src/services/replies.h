#pragma once
// The replies the router gives on its own (404, 405), the JSON reply writer
// they use and the response headers that go with them. Stateless; called from
// request threads.
#include <string>

#include "log/logger.h"
#include "platform/http/error_reply.h"
#include "platform/http/types.h"
#include "platform/json/codec.h"

namespace zandrel::services {

// The error reply {"error":{"errorCode":"1","errorInfo":info}}.
using http::MakeError;

// Sets the five cross-origin headers.
void SetCommonResponseHeader(http::ResponseWriter& w);
// Sets Content-Type http::kJsonContentType, then the common headers.
void SetResponseHeader(http::ResponseWriter& w);

// Writes `payload` as the JSON body with status `code`, tracing payload,
// status and body at trace level.
// ResponseWithJson with the body already written from `payload` (the fixed
// replies make theirs once).
template <class T>
void ResponseWithJsonBody(http::ResponseWriter& w, int code, const T& payload,
                          const std::string& body) {
  log::Trace("payload: ", payload);
  SetResponseHeader(w);
  w.WriteHeader(code);
  w.Write(body);
  log::Trace("Response Code:", code);
  log::Trace("Response Body:", body);
}

template <class T>
void ResponseWithJson(http::ResponseWriter& w, int code, const T& payload) {
  ResponseWithJsonBody(w, code, payload, json::Write(payload));
}

void ResponseNotFound404UriNotExist(http::ResponseWriter& w, http::Request& r);
void ResponseMethodNotAllowed405(http::ResponseWriter& w, http::Request& r);

}  // namespace zandrel::services
