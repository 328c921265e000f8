#pragma once
// The agent presents its configured credentials to the 4A platform.
#include <chrono>
#include <cstddef>
#include <string>

#include "platform/http/types.h"

namespace zandrel::function {

// Longest the whole exchange with the platform may take, and its connect
// phase. The caller of the check route waits for the exchange.
inline constexpr std::chrono::seconds kPostTimeout{30};
inline constexpr std::chrono::seconds kPostConnectTimeout{10};

// Posts {"userName":username,"value":value} to `url` (http::PostJson); the
// answer is read and discarded. Failures only print a line: the parse error
// alone, "22222 ..." when the exchange fails (an unsupported scheme or a URL
// without a host included: nothing is sent then), "33333 ..." when the answer
// cannot be read. An https endpoint's certificate is always verified, against
// the system's CAs, or against the CAs of the PEM file `ca_file` when one is
// given.
void SamplePost(const std::string& username, const std::string& value, const std::string& url,
                const std::string& ca_file = "");

// Where the check route posts and what: the platform's URL, the credentials
// (`value` is a secret: never print it) and the CA file passed to SamplePost.
struct PostTarget {
  std::string url;
  std::string username;
  std::string value;
  std::string ca_file;
};

// Sets the check route's post: during start-up, before the listener serves,
// and again on a reload (a post already begun keeps the target it read).
// Until then every field is empty.
void SetPostTarget(PostTarget target);

// GET "/v1/security/authentication/check": posts the credentials of
// SetPostTarget, replies 200 with an empty body once the post has ended.
void Send24a(http::ResponseWriter& w, http::Request& r);

// POST "/test": accepts a body of the posted form and does nothing with it.
void Testurl(http::ResponseWriter& w, http::Request& r);

}  // namespace zandrel::function

namespace zandrel::function {

// Busy reply of the check route, run instead of Send24a when every slot of
// its lane is taken: prints one line and leaves the reply empty (200).
void Send24aBusy(http::ResponseWriter& w, http::Request& r);

// The posts the check route's lane runs at once, for the busy line; set
// during start-up and on a reload.
void SetMaxPosts(std::size_t max_posts);

// Adds zandrel_credential_posts_total{outcome} to metrics::Default(), every
// outcome at 0, so that the series show from the start.
void RegisterCredentialPostMetrics();

}  // namespace zandrel::function
