// The access line: its fields, and its time stamp in local time with the UTC
// offset of that instant.
#include "main/access_log.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/scoped_tz.h"

namespace zandrel::app {
namespace {

using namespace std::chrono_literals;

TEST(AccessLogTest, LineHoldsEveryFieldInLocalTimeWithItsOffset) {
  // 2026-12-16 23:30:00.000042 UTC
  const auto instant =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 23h + 30min + 42us;
  http::Completion c;
  c.method = "GET";
  c.status = 200;
  c.elapsed = 1234567ns;
  c.client = "10.1.1.20";
  c.request_id = "3fa91c0e-1a";
  c.bytes = 512;
  struct Case {
    const char* tz;
    std::string stamp;
  };
  const Case cases[] = {
      {"UTC0", "2026-12-16T23:30:00.000042+00:00"},
      // Fourteen hours ahead: already the next day there.
      {"KIR-14", "2026-12-17T13:30:00.000042+14:00"},
      {"NST+3:30", "2026-12-16T20:00:00.000042-03:30"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tz);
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
  EXPECT_EQ(AccessLog::Line(c, "-", std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}),
            "2026-01-02T00:00:00.000000+00:00 - - - 400 90B 0us id=-");
  c.method = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  EXPECT_NE(AccessLog::Line(c, "-", {}).find(" ABCDEFGHIJKLMNOP - 400"), std::string::npos);
}

}  // namespace
}  // namespace zandrel::app
