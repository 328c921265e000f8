#pragma once
// An HTTP client that posts a JSON body and reads the answer, over libcurl;
// the client library's types stay in client.cc.
//
// A URL is checked as written before the client library reads it: only
// "http" and "https" are posted to, and only when the URL names a host that
// the library reads the same way (it would take "http:///10.1.1.1/p" as host
// 10.1.1.1). Otherwise nothing is sent. An https endpoint's certificate and
// host name are always verified.
//
// Threads: any thread may post; each call has its own handle.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zandrel::http {

// The scheme (lower case) and host (lower case, IPv6 without brackets) of a
// URL as RFC 3986 reads it; each empty when the URL has none. A URL whose
// authority is empty ("http:///x", "http://") or missing ("http:x") has no
// host.
struct UrlParts {
  std::string scheme;
  std::string host;
};
UrlParts SplitUrl(std::string_view url);

struct PostOptions {
  // Longest the whole exchange, and its connect phase, may take; 0: no limit.
  std::chrono::seconds timeout{0};
  std::chrono::seconds connect_timeout{0};
  // A PEM file of the CAs an https endpoint's certificate is verified
  // against; empty: the system's CAs.
  std::string ca_file;
  // Bytes of the answer's body kept in PostResult::body; the rest is read
  // and dropped.
  std::size_t body_limit = 64 * 1024;
};

// How one post ended.
struct PostResult {
  enum class Outcome {
    kAnswered,       // an answer was read whole, whatever its status
    kUnparsableUrl,  // the client library cannot read the URL; nothing was sent
    kNotSent,        // nothing reached the other side: the URL was refused
                     // (see the file comment) or no exchange came about
    kBadReply,       // an answer had begun (a status line came) but could not be read
  };
  Outcome outcome = Outcome::kNotSent;
  long status = 0;    // the answer's status; 0 when no status line came
  std::string body;   // the answer's body, at most PostOptions::body_limit bytes
  std::string error;  // why the post failed; empty when answered

  bool Answered() const { return outcome == Outcome::kAnswered; }
};

// POSTs `body` to `url` with the content type "application/json;charset=UTF-8".
PostResult PostJson(const std::string& url, std::string_view body, const PostOptions& options = {});

}  // namespace zandrel::http
