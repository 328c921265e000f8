// The server writes its replies itself; these cases hold its bytes to what
// the HTTP library's serializer writes for the same reply.
#include "platform/http/wire.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace zandrel::http {
namespace {

namespace bhttp = boost::beast::http;

// The reply as the library would write it, built the way the server built it
// before it wrote replies itself.
std::string LibraryBytes(const ResponseWriter& w, unsigned version, bool keep_alive, bool head,
                         const std::string& date) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(w.Status()));
  // Insert keeps repeated names and places a repeat after the last field of that name, ignoring
  // case: X-A, X-B, x-a, X-C goes out as X-A, x-a, X-B, X-C.
  w.Header().ForEach(
      [&](std::string_view name, std::string_view value) { res.insert(name, value); });
  // Set replaces where insert would add, so it has to follow the copy: a writer's own Date of
  // "yesterday" gives way to `date`.
  res.set(bhttp::field::date, date);
  if (!w.Body().empty() && !w.Header().Has("Content-Type")) {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  // Taken from the writer's body, not from `res`, so a HEAD reply still declares the length of the
  // body it leaves out.
  res.content_length(w.Body().size());
  if (!head) res.body() = w.Body();
  // Depends on the version set above: 1.0 gets a Connection field only to keep alive, 1.1 only to
  // close.
  res.keep_alive(keep_alive);
  std::ostringstream out;
  out << res;
  return out.str();
}

TEST(WireTest, ReasonPhrasesMatchTheLibrary) {
  // Runs over unassigned codes too; the library maps those to one placeholder phrase, which Reason
  // must return as well.
  for (int status = 100; status < 600; ++status) {
    SCOPED_TRACE(status);
    EXPECT_EQ(wire::Reason(status), bhttp::obsolete_reason(bhttp::int_to_status(status)));
  }
}

TEST(WireTest, RepliesMatchTheLibrarysBytes) {
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"json reply with the common fields",
       404,
       {{"Content-Type", "application/json;charset=UTF-8"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "*"},
        {"Access-Control-Allow-Headers", "*"},
        {"Access-Control-Expose-Headers", "Access-Control-Allow-Headers, Token"},
        {"Access-Control-Allow-Credentials", "true"}},
       R"({"error":{"errorCode":"1","errorInfo":"The requested URI does not exist"}})"},
      {"empty reply without fields", 200, {}, ""},
      {"body without a content type", 200, {}, "plain"},
      {"fields of one name apart",
       201,
       {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"X-C", "4"}},
       "b"},
      {"date and length of the writer replaced",
       301,
       {{"Location", "/a"}, {"Date", "yesterday"}, {"content-length", "99"}},
       ""},
      {"status without a reason", 299, {{"X", "y"}}, "z"},
  };
  // Both sides get this same string, so the comparison does not depend on the clock.
  const std::string date = "Wed, 16 Dec 2026 04:00:00 GMT";
  for (const Case& c : cases) {
    // Six cases in eight combinations of version, keep-alive and HEAD make 48 replies.
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {false, true}) {
        for (bool head : {false, true}) {
          SCOPED_TRACE(c.name + " version " + std::to_string(version) +
                       (keep_alive ? " keep-alive" : " close") + (head ? " HEAD" : ""));
          ResponseWriter w;
          for (const auto& [name, value] : c.fields) w.Header().Add(name, value);
          w.WriteHeader(c.status);
          w.Write(c.body);
          std::string ours;
          // False means the reply was not written this way, which leaves no bytes to compare.
          ASSERT_TRUE(wire::WriteResponse(ours, w, version, keep_alive, head, date));
          EXPECT_EQ(ours, LibraryBytes(w, version, keep_alive, head, date));
        }
      }
    }
  }
}

TEST(WireTest, RepliesTheWriterCannotGroupTakeTheGeneralPath) {
  ResponseWriter many;
  // The names X-0 to X-64 all differ, so there are 65 groups of one field each.
  for (int i = 0; i < 65; ++i) many.Header().Add("X-" + std::to_string(i), "v");
  std::string out;
  EXPECT_FALSE(wire::WriteResponse(out, many, 11, true, false, "d"));
}

TEST(WireTest, ConnectionAndTransferEncodingTakeTheGeneralPath) {
  // One name is capitalized and one is not; the value "x" means nothing, so the name alone must
  // bring the refusal.
  for (const char* name : {"Connection", "transfer-encoding"}) {
    SCOPED_TRACE(name);
    ResponseWriter w;
    w.Header().Set(name, "x");
    std::string out;
    EXPECT_FALSE(wire::WriteResponse(out, w, 11, true, false, "d"));
  }
}

}  // namespace
}  // namespace zandrel::http
