/*
 * Turns a list of token digests into a middleware that wraps a handler. Each request passes in
 * order through header parsing, throttle admission and digest comparison, and the first step that
 * fails ends in `refuse`, so `next` runs only after all three. An admitted request reports back to
 * the throttle as either failed or succeeded.
 */
#include "security/bearer.h"

#include <memory>
#include <utility>

#include "log/console.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace zandrel::security {

std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // A value of six characters or fewer stops here, so `rest` below has at least one character and
  // front() is valid.
  if (authorization.size() <= kScheme.size() ||
      !text::StartsWithIgnoringCase(authorization, kScheme)) {
    return {};
  }
  std::string_view rest = authorization.substr(kScheme.size());
  // "Bearerabc" ends here; "Bearer  abc" gives start 2 and the token "abc". Trailing blanks stay
  // in the token.
  if (rest.front() != ' ') return {};
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  return rest.substr(start);
}

bool BearerAccepted(std::string_view token, const std::vector<std::string>& digests) {
  const std::string digest = crypto::Sha256Hex(token);
  bool found = false;
  // SameText stands before `|| found`: the other way round, a match would short-circuit the
  // remaining comparisons.
  for (const std::string& d : digests) found = crypto::SameText(digest, d) || found;
  return found;
}

http::Middleware BearerCheck(std::vector<std::string> digests, LoginThrottle& throttle,
                             http::Handler refuse) {
  return BearerCheck(std::make_shared<const BearerDigests>(std::move(digests)), throttle,
                     std::move(refuse));
}

http::Middleware BearerCheck(std::shared_ptr<const BearerDigests> shared, LoginThrottle& throttle,
                             http::Handler refuse) {
  // `throttle` is held by reference and must outlive every handler made here; the digests are
  // shared.
  return [shared, &throttle, refuse = std::move(refuse)](http::Handler next) -> http::Handler {
    return [shared, &throttle, refuse, next = std::move(next)](http::ResponseWriter& w,
                                                               http::Request& r) {
      const std::string_view token = BearerToken(r.header.Get("Authorization"));
      if (token.empty()) {
        refuse(w, r);
        return;
      }
      const std::string address = http::ClientAddress(r.remote);
      const LoginThrottle::Admission admission = throttle.TryAdmit(address);
      if (!admission.allowed) {
        if (admission.first_refusal) {
          log::PrintLine("bearer token throttled: " + log::Printable(address) + " after " +
                         std::to_string(admission.failures) + " failures");
        }
        refuse(w, r);
        return;
      }
      if (!BearerAccepted(token, *shared->Load())) {
        throttle.Failed(address);
        refuse(w, r);
        return;
      }
      throttle.Succeeded(address);
      next(w, r);
    };
  };
}

}  // namespace zandrel::security
