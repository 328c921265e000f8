/*
 * Posts the configured credentials to the platform and counts how each post ended. The check route
 * loads the current target and hands it to SamplePost, which waits for the exchange and turns its
 * result into one counter step and, on failure, one printed line. The busy handler counts and
 * prints without posting. Target and post limit are shared state that a reload may replace while
 * requests run.
 */
#include "function/credential_post.h"

#include <atomic>
#include <memory>
#include <utility>

#include "function/body.h"
#include "function/login.h"
#include "log/console.h"
#include "platform/http/client.h"
#include "platform/json/codec.h"
#include "platform/metrics.h"
#include "platform/snapshot.h"

namespace zandrel::function {
namespace {

// How a credential post ended, as zandrel_credential_posts_total counts it.
enum class PostOutcome { kSent, kBusy, kConnectFailed, kBadReply };

metrics::Counter& PostCounter(PostOutcome outcome) {
  static metrics::CounterFamily& family = metrics::Default().AddCounter(
      "zandrel_credential_posts_total",
      "Credential posts to the platform by outcome: sent (an answer was read), busy (refused: "
      "every post slot taken), connect_failed (nothing reached the platform, a URL that cannot "
      "be used included) or bad_reply (the answer could not be read).",
      {"outcome"});
  // Indexed by the enum's value, so the order must match PostOutcome: kBusy is 1 and picks "busy".
  // A new outcome needs its entry at the same position.
  static metrics::Counter* const counters[] = {&family.With({"sent"}), &family.With({"busy"}),
                                               &family.With({"connect_failed"}),
                                               &family.With({"bad_reply"})};
  return *counters[static_cast<int>(outcome)];
}

}  // namespace

void SamplePost(const std::string& username, const std::string& value, const std::string& url,
                const std::string& ca_file) {
  http::PostOptions options;
  options.timeout = kPostTimeout;
  options.connect_timeout = kPostConnectTimeout;
  options.ca_file = ca_file;
  const http::PostResult result =
      http::PostJson(url, json::Write(LoginInfo{username, value}), options);
  using Outcome = http::PostResult::Outcome;
  // An unusable URL and a failed send share the connect_failed series; only the printed line tells
  // them apart.
  switch (result.outcome) {
    case Outcome::kAnswered:
      PostCounter(PostOutcome::kSent).Inc();
      return;
    case Outcome::kUnparsableUrl:
      PostCounter(PostOutcome::kConnectFailed).Inc();
      log::PrintLine("parse \"url\": " + result.error);
      return;
    case Outcome::kNotSent:
      PostCounter(PostOutcome::kConnectFailed).Inc();
      log::PrintLine("22222 " + result.error);
      return;
    case Outcome::kBadReply:
      PostCounter(PostOutcome::kBadReply).Inc();
      log::PrintLine("33333 " + result.error);
      return;
  }
}

namespace {
// Replaced whole by SetPostTarget (at start and on a reload); a post reads it
// once.
platform::Snapshot<PostTarget> post_target;
}  // namespace

void SetPostTarget(PostTarget target) { post_target.Set(std::move(target)); }

void Send24a(http::ResponseWriter&, http::Request&) {
  // Held until the post ends, so a reload meanwhile cannot mix old and new fields.
  const auto target = post_target.Load();
  SamplePost(target->username, target->value, target->url, target->ca_file);
}

// The parsed form is dropped; an unreadable body still prints ReadBody's line.
void Testurl(http::ResponseWriter&, http::Request& r) {
  LoginInfo info;
  (void)ReadBody(r, info);
}

}  // namespace zandrel::function

namespace zandrel::function {

// The first PostCounter call creates all four series, so any outcome would do here; nothing is
// incremented.
void RegisterCredentialPostMetrics() { (void)PostCounter(PostOutcome::kSent); }

namespace {
// Only the busy line reads this; changing it does not change how many posts run.
std::atomic<std::size_t> max_posts{0};
}  // namespace

void SetMaxPosts(std::size_t n) { max_posts = n; }

void Send24aBusy(http::ResponseWriter&, http::Request&) {
  PostCounter(PostOutcome::kBusy).Inc();
  log::PrintLine("credential post refused: " + std::to_string(max_posts.load()) +
                 " posts already in flight");
}

}  // namespace zandrel::function
