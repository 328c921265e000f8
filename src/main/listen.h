#pragma once
#include <string>

#include "platform/http/router.h"

namespace zandrel::app {

// Serves `mux` on `addr` until listening fails, then prints the error and
// ends the process with status 5. Does not return.
[[noreturn]] void HttpListen(const std::string& addr, const http::Mux& mux);

// The listening address from the configured section: the IPv4 address when
// set, else the bracketed IPv6 address; joined with the port unchecked (the
// listener refuses a host with a colon that is not bracketed).
std::string ListenAddress(const std::string& ipv4, const std::string& ipv6,
                          const std::string& port);

// Raises the soft limit on open descriptors to the hard limit, so the
// connection cap, held below the soft limit, can reach its setting. Called
// once at start, before listening.
void RaiseDescriptorLimit();

}  // namespace zandrel::app
