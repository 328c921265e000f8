#include "function/credential_post.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "function/body.h"
#include "function/login.h"
#include "log/console.h"
#include "platform/json/codec.h"
#include "platform/metrics.h"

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
  static metrics::Counter* const counters[] = {&family.With({"sent"}), &family.With({"busy"}),
                                               &family.With({"connect_failed"}),
                                               &family.With({"bad_reply"})};
  return *counters[static_cast<int>(outcome)];
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer is read to its end and dropped.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// True when the client library reads `host` as the URL's host too.
bool SameHost(CURLU* parsed, const std::string& host) {
  char* got = nullptr;
  if (curl_url_get(parsed, CURLUPART_HOST, &got, 0) != CURLUE_OK || got == nullptr) return false;
  std::string text(got);
  curl_free(got);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == host;
}

std::string CurlError(CURLcode code, const char* detail) {
  return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  std::size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i == 0 || i == url.size() || url[i] != ':' ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return parts;
  }
  parts.scheme = Lower(url.substr(0, i));
  std::string_view rest = url.substr(i + 1);
  if (!rest.starts_with("//")) return parts;  // no authority, so no host
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close != std::string_view::npos) parts.host = Lower(authority.substr(1, close - 1));
    return parts;
  }
  parts.host = Lower(authority.substr(0, authority.rfind(':')));
  return parts;
}

void SamplePost(const std::string& username, const std::string& value, const std::string& url,
                const std::string& ca_file) {
  InitCurlOnce();
  const std::string body = json::Write(LoginInfo{username, value});

  // Scheme and host are checked on the URL as written, before the client
  // library reads it: it would take "http:///10.1.1.1/p" as host 10.1.1.1,
  // and the credentials must go only to a host the URL names.
  const UrlParts parts = SplitUrl(url);
  if (parts.scheme != "http" && parts.scheme != "https") {
    log::PrintLine("22222 unsupported protocol scheme");
    PostCounter(PostOutcome::kConnectFailed).Inc();
    return;
  }
  if (parts.host.empty()) {
    log::PrintLine("22222 http: no Host in request URL");
    PostCounter(PostOutcome::kConnectFailed).Inc();
    return;
  }
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    log::PrintLine(std::string("parse \"url\": ") + curl_url_strerror(uc));
    PostCounter(PostOutcome::kConnectFailed).Inc();
    return;
  }
  if (!SameHost(parsed.get(), parts.host)) {
    log::PrintLine("22222 http: the URL's host is not the one the client would reach");
    PostCounter(PostOutcome::kConnectFailed).Inc();
    return;
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, CurlDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json;charset=UTF-8"));
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kPostTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kPostConnectTimeoutSeconds);
  // Certificates and host names of https endpoints are checked (libcurl's
  // defaults, stated here so nobody turns them off by accident).
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());

  const CURLcode code = curl_easy_perform(curl.get());
  if (code == CURLE_OK) {
    PostCounter(PostOutcome::kSent).Inc();
    return;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // An answer had begun when a status line arrived: the failure is reading it.
  PostCounter(status > 0 ? PostOutcome::kBadReply : PostOutcome::kConnectFailed).Inc();
  log::PrintLine((status > 0 ? "33333 " : "22222 ") + CurlError(code, detail));
}

void Send24a(http::ResponseWriter&, http::Request&) {
  const auto& to4a = config::Get().To4a;
  SamplePost(to4a.Username, to4a.Value, to4a.Url, to4a.CaFile);
}

void Testurl(http::ResponseWriter&, http::Request& r) {
  LoginInfo info;
  (void)ReadBody(r, info);
}

}  // namespace zandrel::function

namespace zandrel::function {

void RegisterCredentialPostMetrics() { (void)PostCounter(PostOutcome::kSent); }

void Send24aBusy(http::ResponseWriter&, http::Request&) {
  PostCounter(PostOutcome::kBusy).Inc();
  log::PrintLine(
      "credential post refused: " +
      std::to_string(config::Effective(config::Get().To4a.MaxPosts, config::kDefaultMaxPosts)) +
      " posts already in flight");
}

}  // namespace zandrel::function
