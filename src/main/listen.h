#pragma once
#include <string>

#include "platform/http/router.h"

namespace zandrel::app {

// Serves `router` on `addr` until listening fails, then prints the error and
// ends the process with status 5. Does not return.
[[noreturn]] void HttpListen(const std::string& addr, const http::Router& router);

// The listening address from the configured section: the IPv4 address when
// set, else the bracketed IPv6 address; joined with the port unchecked.
std::string ListenAddress(const std::string& ipv4, const std::string& ipv6, const std::string& port);

}  // namespace zandrel::app
