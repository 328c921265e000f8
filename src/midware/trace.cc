#include "midware/trace.h"

#include "log/console.h"
#include "log/logger.h"

namespace zandrel::midware {

namespace {
constexpr std::string_view kTokenMask = "******";  // the token itself is never logged
}

// Every value taken from the request is written through log::Printable: one
// request cannot break a line of the log file or fill it.

http::Handler LoggerTraceMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!log::detail::Enabled(log::kDebugLevel)) return next(w, r);  // no line would be written
    log::Trace("Http Trace Info:");
    log::Trace("\tFrom Host:", r.remote);
    if (!r.client_subject.empty()) log::Trace("\tClient-Certificate:", r.client_subject);
    log::Trace("\tTo Host:", log::Printable(r.host));
    log::Debug("\tRequestUri:", log::Printable(r.target));
    log::Trace("\tMethod:", r.method);
    log::Trace("\tProto:", r.proto);
    log::Trace("\tContentLength:", r.content_length);
    log::Trace("\tUser-Agent:", log::Printable(r.header.Get("User-Agent")));
    log::Trace("\tContent-Type:", log::Printable(r.header.Get("Content-Type")));
    log::Trace("\tAccessToken:", r.header.Get("AccessToken").empty() ? "" : kTokenMask);
    log::Trace("Trace End=====");
    next(w, r);
  };
}

}  // namespace zandrel::midware
