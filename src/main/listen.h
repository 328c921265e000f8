#pragma once
#include <chrono>
#include <string>

#include "platform/http/router.h"

namespace zandrel::app {

// Serves `mux` on `addr`. When listening fails, prints the error and ends
// the process with status 5. After StopServing, once the requests in flight
// are answered (at most kStopGrace), ends the process with status 0. Does not
// return.
[[noreturn]] void HttpListen(const std::string& addr, const http::Mux& mux);

// How long a graceful stop waits for the requests in flight.
inline constexpr std::chrono::seconds kStopGrace{30};

// Begins the graceful stop of HttpListen (at once, or as soon as it listens);
// callable from any thread. False when a stop had begun already.
bool StopServing();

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
