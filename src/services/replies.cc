/*
 * Fixed router replies and the headers shared by the JSON replies are produced here. Each fixed
 * reply passes through ResponseWithJsonBody, which sets these headers before it writes the status
 * and body.
 */
#include "services/replies.h"

namespace zandrel::services {

void SetCommonResponseHeader(http::ResponseWriter& w) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "*");
  w.Header().Set("Access-Control-Allow-Headers", "*");
  w.Header().Set("Access-Control-Expose-Headers", "Access-Control-Allow-Headers, Token");
  w.Header().Set("Access-Control-Allow-Credentials", "true");
}

void SetResponseHeader(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", http::kJsonContentType);
  SetCommonResponseHeader(w);
}

void ResponseNotFound404UriNotExist(http::ResponseWriter& w, http::Request&) {
  // Built on the first call and reused; C++ makes this initialisation safe between request
  // threads. The payload is kept beside its text because the writer traces both.
  static const http::ErrorReply payload = MakeError("The requested URI does not exist");
  static const std::string body = json::Write(payload);
  ResponseWithJsonBody(w, 404, payload, body);
}

void ResponseMethodNotAllowed405(http::ResponseWriter& w, http::Request&) {
  static const http::ErrorReply payload = MakeError("Method not allowed");
  static const std::string body = json::Write(payload);
  ResponseWithJsonBody(w, 405, payload, body);
}

}  // namespace zandrel::services
