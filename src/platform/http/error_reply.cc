/*
 * Builds the JSON error object and sends it, setting the content type first, then the status, then
 * the body.
 */
#include "platform/http/error_reply.h"

#include "platform/json/codec.h"

namespace zandrel::http {

ErrorReply MakeError(std::string info) { return ErrorReply{{"1", std::move(info)}}; }

void WriteErrorReply(ResponseWriter& w, int status, std::string_view info) {
  w.Header().Set("Content-Type", kJsonContentType);
  w.WriteHeader(status);
  w.Write(json::Write(MakeError(std::string(info))));
}

}  // namespace zandrel::http
