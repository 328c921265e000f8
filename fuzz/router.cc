// The router's admission on the real route table. Input: "<method>\n<path>\n
// <AccessToken>"; an AccessToken of "live" is replaced by the token that is
// live. Checks CleanPath's form and that Admit either answers itself or
// admits a clean path with an untouched reply, the token check passed.
#include <string>
#include <string_view>

#include "admission.h"
#include "check.h"

namespace {

using zandrel::fuzz::Require;

// Splits off the text before the first "\n" (all of `rest` when none).
std::string_view NextLine(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

void CheckCleanPath(const std::string& clean) {
  using zandrel::http::CleanPath;
  Require(!clean.empty() && clean.front() == '/', "a clean path is rooted");
  Require(clean.find("//") == std::string::npos, "a clean path has no empty segment");
  Require(clean.find("/./") == std::string::npos && !clean.ends_with("/."),
          "a clean path has no \".\" segment");
  Require(clean.find("/../") == std::string::npos && !clean.ends_with("/.."),
          "a clean path has no \"..\" segment");
  Require(CleanPath(clean) == clean, "cleaning a clean path changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zandrel;
  const http::Mux& mux = fuzz::AdmissionMux();
  std::string_view rest = fuzz::AsText(data, size);
  const std::string_view method = NextLine(rest);
  const std::string_view path = NextLine(rest);
  std::string token(rest);
  if (token == "live") token = fuzz::kLiveToken;

  const std::string clean = http::CleanPath(path);
  CheckCleanPath(clean);

  http::Request r;
  r.method = std::string(method);
  r.target = std::string(path);
  r.path = std::string(path);
  r.proto = "HTTP/1.1";
  r.remote = "127.0.0.1:40000";
  r.host = "127.0.0.1:8090";
  if (!token.empty()) r.header.Add("AccessToken", token);
  http::ResponseWriter w;
  const http::Admission a = mux.Admit(w, r);
  if (a.Admitted()) {
    Require(r.admitted, "an admitted request is marked admitted");
    Require(clean == r.path, "only a clean path is admitted");
    Require(w.Body().empty(), "admission writes no reply body");
    Require(a.body_limit > 0, "an admitted route has a body limit");
    const bool token_checked = r.path.starts_with("/api/rest/aaaa/v1/security/roles") ||
                               r.path.starts_with("/api/rest/aaaa/v1/security/users");
    Require(!token_checked || token == fuzz::kLiveToken, "the account routes need a live token");
  } else {
    Require(!r.admitted, "a refused request is not marked admitted");
    const int status = w.Status();
    Require(status == 301 || status == 401 || status == 404 || status == 405,
            "a refusal is a redirect, 401, 404 or 405");
    if (status == 301) Require(clean != r.path, "only an unclean path is redirected");
  }
  return 0;
}
