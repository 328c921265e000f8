#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace zandrel::app {

// The listener's TLS from http.tls (LoadTlsPair of check.h), announced
// (AnnounceTls); a pair that cannot be used prints its line and ends the
// process with ExitStatus::kUnusableTls.
std::shared_ptr<const http::TlsContext> LoadTls(const config::TlsSection& tls);

// Prints the listener's TLS line ("TLS: HTTPS with certificate ...") for a
// pair that loaded, after a warning line when group or others may read the
// key file; nothing for plain HTTP.
void AnnounceTls(const config::TlsSection& tls);

// Serves `mux` on `addr`, over TLS when options.tls is set; each reply is counted
// in the request metrics. When listening fails, prints the error and ends
// the process with status 5. After StopServing, once the requests in flight
// are answered (at most kStopGrace), ends the process with status 0. Does not
// return.
// `options` holds the limits (main/settings.h); the server's reports, error
// replies, request metrics and access lines (SetAccessLines) are set here.
[[noreturn]] void HttpListen(const std::string& addr, const http::Mux& mux,
                             http::ServerOptions options);

// Whether HttpListen writes an access line per reply (logger.access; on
// until set). Callable from any thread.
void SetAccessLines(bool on);

// Gives HttpListen's server new limits (http::Server::SetLimits): at once
// when it listens, else when it does. Callable from any thread.
void SetServerLimits(const http::ServerOptions& options);

// Listens on `addr` for the management routes of `mux` (plain HTTP) and
// serves them on a thread of its own; returns once listening. When listening
// fails, prints the error and ends the process with status 5. StopServing
// stops it too. `mux` must live as long as the process.
void ManageListen(const std::string& addr, const http::Mux& mux);

// How long a graceful stop waits for the requests in flight.
inline constexpr std::chrono::seconds kStopGrace{30};

// Begins the graceful stop of HttpListen (at once, or as soon as it listens)
// and of the management listener; callable from any thread. False when a
// stop had begun already.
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
