#pragma once
// The JSON error reply, {"error":{"errorCode":"1","errorInfo":<info>}}: what
// the server writes for a request it refuses itself unless
// ServerOptions::error_reply says otherwise, and the shape of every error the
// application replies with. Stateless; any thread may call.
#include <string>
#include <string_view>
#include <tuple>

#include "platform/http/types.h"
#include "platform/record.h"

namespace zandrel::http {

struct ErrorDetail {
  std::string ErrorCode;
  std::string ErrorInfo;
  static constexpr auto Fields() {
    return std::tuple{record::F("ErrorCode", "errorCode", "", &ErrorDetail::ErrorCode),
                      record::F("ErrorInfo", "errorInfo", "", &ErrorDetail::ErrorInfo)};
  }
};

struct ErrorReply {
  ErrorDetail Error;
  static constexpr auto Fields() {
    return std::tuple{record::F("Error", "error", "", &ErrorReply::Error)};
  }
};

// The error reply with code "1" and `info`.
ErrorReply MakeError(std::string info);

// Writes `status` with MakeError(info) as its kJsonContentType body; the
// server's default ServerOptions::error_reply.
void WriteErrorReply(ResponseWriter& w, int status, std::string_view info);

}  // namespace zandrel::http
