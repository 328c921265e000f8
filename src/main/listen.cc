#include "main/listen.h"

#include <unistd.h>

#include "log/console.h"
#include "platform/http/server.h"
#include "services/replies.h"

namespace zandrel::app {

std::string ListenAddress(const std::string& ipv4, const std::string& ipv6, const std::string& port) {
  if (!ipv4.empty()) return ipv4 + ":" + port;
  return "[" + ipv6 + "]:" + port;
}

void HttpListen(const std::string& addr, const http::Router& router) {
  log::PrintLine("进入listen,地址是: " + addr);
  http::ServerOptions options;
  options.error_reply = [](http::ResponseWriter& w, int status, std::string_view info) {
    services::ResponseWithJson(w, status, services::MakeError(std::string(info)));
  };
  http::Server server([&router](http::ResponseWriter& w, http::Request& r) { router.Serve(w, r); },
                      options);
  std::string err = server.Listen(addr);
  if (err.empty()) {
    server.Run();
    err = "listen tcp " + addr + ": server stopped";
  }
  log::PrintLine("ListenAndServe err: " + err);
  ::_exit(5);  // nothing is closed or flushed: every output line is already written
}

}  // namespace zandrel::app
