#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/http/types.h"
#include "platform/text.h"

namespace zandrel::http {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// True when the client library reads `host` as the URL's host too.
bool SameHost(CURLU* parsed, const std::string& host) {
  char* got = nullptr;
  if (curl_url_get(parsed, CURLUPART_HOST, &got, 0) != CURLUE_OK || got == nullptr) return false;
  std::string text(got);
  curl_free(got);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  return text::AsciiLowered(text) == host;
}

std::string CurlError(CURLcode code, const char* detail) {
  return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

// The answer's body up to the limit; the rest is read and dropped.
struct BodySink {
  std::string* body;
  std::size_t limit;
};
size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() < sink->limit) {
    sink->body->append(data, std::min(n, sink->limit - sink->body->size()));
  }
  return n;
}

PostResult Failed(PostResult::Outcome outcome, std::string error) {
  PostResult result;
  result.outcome = outcome;
  result.error = std::move(error);
  return result;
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
  parts.scheme = text::AsciiLowered(url.substr(0, i));
  std::string_view rest = url.substr(i + 1);
  if (!rest.starts_with("//")) return parts;  // no authority, so no host
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close != std::string_view::npos)
      parts.host = text::AsciiLowered(authority.substr(1, close - 1));
    return parts;
  }
  parts.host = text::AsciiLowered(authority.substr(0, authority.rfind(':')));
  return parts;
}

PostResult PostJson(const std::string& url, std::string_view body, const PostOptions& options) {
  using Outcome = PostResult::Outcome;
  InitCurlOnce();
  const UrlParts parts = SplitUrl(url);
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Failed(Outcome::kNotSent, "unsupported protocol scheme");
  }
  if (parts.host.empty()) return Failed(Outcome::kNotSent, "http: no Host in request URL");
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed) return Failed(Outcome::kNotSent, "out of memory");
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return Failed(Outcome::kUnparsableUrl, curl_url_strerror(uc));
  }
  if (!SameHost(parsed.get(), parts.host)) {
    return Failed(Outcome::kNotSent, "http: the URL's host is not the one the client would reach");
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  const std::string content_type = "Content-Type: " + std::string(kJsonContentType);
  std::unique_ptr<curl_slist, CurlDeleter> headers(
      curl_slist_append(nullptr, content_type.c_str()));
  if (!curl || !headers) return Failed(Outcome::kNotSent, "out of memory");
  PostResult result;
  BodySink sink{&result.body, options.body_limit};
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(options.connect_timeout.count()));
  // Certificates and host names of https endpoints are checked (libcurl's
  // defaults, stated here so nobody turns them off by accident).
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty())
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.ca_file.c_str());

  const CURLcode code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  if (code == CURLE_OK) {
    result.outcome = Outcome::kAnswered;
    return result;
  }
  // An answer had begun when a status line arrived: the failure is reading it.
  result.outcome = result.status > 0 ? Outcome::kBadReply : Outcome::kNotSent;
  result.error = CurlError(code, detail);
  return result;
}

}  // namespace zandrel::http
