#include "midware/trace.h"

#include "log/logger.h"

namespace zandrel::midware {

namespace {
constexpr std::string_view kTokenMask = "******";  // the token itself is never logged
}

http::Handler LoggerTraceMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    log::Trace("Http Trace Info:");
    log::Trace("\tFrom Host:", r.remote);
    log::Trace("\tTo Host:", r.host);
    log::Debug("\tRequestUri:", r.target);
    log::Trace("\tMethod:", r.method);
    log::Trace("\tProto:", r.proto);
    log::Trace("\tContentLength:", r.content_length);
    log::Trace("\tUser-Agent:", r.header.Get("User-Agent"));
    log::Trace("\tContent-Type:", r.header.Get("Content-Type"));
    log::Trace("\tAccessToken:", r.header.Get("AccessToken").empty() ? "" : kTokenMask);
    log::Trace("Trace End=====");
    next(w, r);
  };
}

}  // namespace zandrel::midware
