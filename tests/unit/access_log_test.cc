// The access line: its fields, and its time stamp in local time with the UTC
// offset of that instant.
#include "main/access_log.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "support/memory_sink.h"
#include "support/scoped_tz.h"

namespace zandrel::app {
namespace {

using namespace std::chrono_literals;

// One completion is formatted in three zones, so the cases differ in the stamp alone and the rest
// of the expected text is a single literal.
TEST(AccessLogTest, LineHoldsEveryFieldInLocalTimeWithItsOffset) {
  // 2026-12-16 23:30:00.000042 UTC
  const auto instant =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 23h + 30min + 42us;
  http::Completion c;
  c.method = "GET";
  c.status = 200;
  // 1234567 ns is 1234.567 us and the line must show 1234us, so the duration is cut to whole
  // microseconds; rounding would give 1235.
  c.elapsed = 1234567ns;
  c.client = "10.1.1.20";
  c.request_id = "3fa91c0e-1a";
  c.bytes = 512;
  struct Case {
    const char* tz;
    std::string stamp;
  };
  // The names are POSIX TZ strings, where the number is what must be added to local time to reach
  // UTC. The sign is therefore the reverse of the printed offset: KIR-14 prints +14:00, and
  // NST+3:30 turns 23:30 into 20:00 with -03:30.
  const Case cases[] = {
      {"UTC0", "2026-12-16T23:30:00.000042+00:00"},
      // Fourteen hours ahead: already the next day there.
      {"KIR-14", "2026-12-17T13:30:00.000042+14:00"},
      {"NST+3:30", "2026-12-16T20:00:00.000042-03:30"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tz);
    // Must stand before the call to Line, which renders the instant in the zone in force at that
    // moment.
    test::ScopedTz tz(tc.tz);
    EXPECT_EQ(AccessLog::Line(c, "/api/users/{id}", instant),
              tc.stamp + " 10.1.1.20 GET /api/users/{id} 200 512B 1234us id=3fa91c0e-1a");
  }
}

TEST(AccessLogTest, MissingPartsAreDashesAndLongMethodsAreCut) {
  test::ScopedTz tz("UTC0");
  http::Completion c;  // a reply before any header could be read
  c.status = 400;
  c.bytes = 90;
  // The instant is an exact midnight, which shows that the six digits of the fraction are printed
  // even when they are all zero.
  EXPECT_EQ(AccessLog::Line(c, "-", std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}),
            "2026-01-02T00:00:00.000000+00:00 - - - 400 90B 0us id=-");
  c.method = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Of the 26 letters the first 16, A to P, remain. The space before and the " - 400" after pin
  // both ends of the cut; the stamp is left out of the comparison.
  EXPECT_NE(AccessLog::Line(c, "-", {}).find(" ABCDEFGHIJKLMNOP - 400"), std::string::npos);
}

// On a listener that requires client certificates the line ends with the
// subject, quoted; its RFC 2253 escapes stay as they are.
TEST(AccessLogTest, ClientSubjectEndsTheLineQuoted) {
  test::ScopedTz tz("UTC0");
  http::Completion c;
  c.method = "GET";
  c.status = 200;
  c.bytes = 90;
  c.client = "10.1.1.20";
  c.request_id = "r1";
  // The raw string holds one backslash before the comma, and so does the expected line, so a
  // second round of escaping would fail here.
  c.client_subject = R"(CN=platform,O=Example\, Inc.)";
  EXPECT_EQ(AccessLog::Line(c, "/x", std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}),
            R"(2026-01-02T00:00:00.000000+00:00 10.1.1.20 GET /x 200 90B 0us id=r1 )"
            R"(subject="CN=platform,O=Example\, Inc.")");
}

// With JSON lines the access line's values are keys of its object, numbers
// as numbers, and the subject only when a certificate was presented.
TEST(AccessLogTest, JsonLineCarriesEveryFieldAsAKey) {
  http::Mux mux;
  // The first route registered, which the completion refers to as route 0; Observe gets the
  // pattern back from the mux through that number.
  mux.Handle("GET", "/users/{id}", [](http::ResponseWriter&, http::Request&) {});
  const AccessLog access(mux);
  auto sink = std::make_shared<test::MemorySink>();
  auto logger =
      log::NewKivLogger3(sink, "p", log::kLineLayout, log::kInfoLevel, log::LineFormat::kJson);
  // The global is a plain pointer while the local `logger` owns the object, so it has to be
  // cleared before this scope ends.
  log::Elogger = logger.get();
  struct Case {
    const char* name;
    int route;
    std::string method, subject, want_route;
  };
  const Case cases[] = {
      {"routed, no certificate", 0, "GET", "", "/users/{id}"},
      {"no route, a certificate", -1, "DELETE", R"(CN=a\"b,O=x)", "-"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Completion c;
    c.route = tc.route;
    c.method = tc.method;
    c.status = 404;
    c.elapsed = std::chrono::microseconds(1234);
    c.client = "10.1.1.20";
    c.request_id = "3fa91c0e-1a";
    c.bytes = 512;
    c.client_subject = tc.subject;
    // The sink keeps the writes of earlier cases, so the check is on growth: one Observe must add
    // exactly one write.
    const std::size_t before = sink->Writes().size();
    access.Observe(c);
    const auto lines = sink->Writes();
    ASSERT_EQ(lines.size(), before + 1);
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(lines.back(), ec);
    ASSERT_FALSE(ec) << lines.back();
    const boost::json::object& o = v.as_object();
    // The line number is matched as digits, so edits to access_log.cc that move the call don't
    // break the test.
    EXPECT_TRUE(std::regex_match(std::string(o.at("source").as_string()),
                                 std::regex(R"(access_log\.cc:\d+)")))
        << lines.back();
    EXPECT_EQ(o.at("level").as_string(), "info");
    EXPECT_FALSE(o.contains("message"));
    EXPECT_EQ(o.at("client").as_string(), "10.1.1.20");
    EXPECT_EQ(o.at("method").as_string(), tc.method);
    EXPECT_EQ(o.at("route").as_string(), tc.want_route);
    EXPECT_EQ(o.at("status").as_int64(), 404);
    EXPECT_EQ(o.at("bytes").as_int64(), 512);
    EXPECT_EQ(o.at("duration_us").as_int64(), 1234);
    EXPECT_EQ(o.at("request_id").as_string(), "3fa91c0e-1a");
    if (tc.subject.empty()) {
      // Nine keys are checked by name above and one more is present; a client subject makes it
      // eleven. The count catches a key added by accident.
      EXPECT_EQ(o.size(), 10u) << lines.back();
      EXPECT_FALSE(o.contains("client_subject"));
    } else {
      EXPECT_EQ(o.size(), 11u) << lines.back();
      // The subject contains a backslash and a quote. Getting the same text back from the parser
      // shows that both were escaped for JSON.
      EXPECT_EQ(o.at("client_subject").as_string(), tc.subject);
    }
  }
  log::Elogger = nullptr;
}

}  // namespace
}  // namespace zandrel::app
