#pragma once
// The bearer token check of the SCIM service: "Authorization: Bearer <token>"
// whose SHA-256 digest is one of the configured digests.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"
#include "platform/snapshot.h"
#include "security/throttle.h"

namespace zandrel::security {

// The token of an "Authorization" value "Bearer <token>" (scheme without
// regard to case, one or more spaces), or empty text.
std::string_view BearerToken(std::string_view authorization);

// True when the SHA-256 of `token` is one of `digests` (lowercase hex). Every
// digest is compared, each in constant time.
bool BearerAccepted(std::string_view token, const std::vector<std::string>& digests);

// The accepted digests, replaced whole while serving (a reload): a check
// reads the list once. Safe from any thread.
using BearerDigests = platform::Snapshot<std::vector<std::string>>;

// A middleware that decides on the header: a request with an accepted bearer
// token goes on; any other gets `refuse`'s reply. `throttle` counts per
// client address and must be the bearer tokens' own (never the one of the
// platform logins): a wrong token is a failure, a right one clears only the
// failures of wrong tokens, and an address the throttle refuses is refused
// whatever its token (without waiting: the check runs on the I/O thread). A
// request without a bearer token is refused without counting.
http::Middleware BearerCheck(std::vector<std::string> digests, LoginThrottle& throttle,
                             http::Handler refuse);
// The same with digests that may be replaced while serving: each request is
// checked against the list in force when its header came.
http::Middleware BearerCheck(std::shared_ptr<const BearerDigests> digests, LoginThrottle& throttle,
                             http::Handler refuse);

}  // namespace zandrel::security
