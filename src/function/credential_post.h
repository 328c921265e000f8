#pragma once
// The agent presents its configured credentials to the 4A platform.
#include <string>

#include "platform/http/types.h"

namespace zandrel::function {

// Longest the whole exchange with the platform may take, and its connect
// phase. The caller of the check route waits for the exchange.
inline constexpr long kPostTimeoutSeconds = 30;
inline constexpr long kPostConnectTimeoutSeconds = 10;

// Posts {"userName":username,"value":value} to `url`; the answer is read and
// discarded. Failures only print a line: the parse error alone, "22222 ..."
// when the exchange fails, "33333 ..." when the answer cannot be read.
void SamplePost(const std::string& username, const std::string& value, const std::string& url);

// GET "/v1/security/authentication/check": posts the configured credentials,
// replies 200 with an empty body once the post has ended.
void Send24a(http::ResponseWriter& w, http::Request& r);

// POST "/test": accepts a body of the posted form and does nothing with it.
void Testurl(http::ResponseWriter& w, http::Request& r);

}  // namespace zandrel::function

namespace zandrel::function {

// Busy reply of the check route, run instead of Send24a when every slot of
// its lane is taken: prints one line and leaves the reply empty (200).
void Send24aBusy(http::ResponseWriter& w, http::Request& r);

}  // namespace zandrel::function
