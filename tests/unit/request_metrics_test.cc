#include "main/request_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zandrel::app {
namespace {

// Labels of the request counters: the route's pattern, or "other"; methods a
// client makes up fold into "other", so they cannot grow the series.
TEST(RequestMetricsTest, LabelsComeFromTheRouteTableAndStayBounded) {
  http::Mux mux;
  const http::Handler nothing = [](http::ResponseWriter&, http::Request&) {};
  mux.Handle("GET", "/users/{id}", nothing);
  mux.Handle("POST", "/users", nothing);
  metrics::Registry registry;
  RequestMetrics m(mux, registry);

  struct Case {
    std::string name;
    int route;
    std::string method;
    int status;
    std::string series;
  };
  const Case cases[] = {
      {"first route", 0, "GET", 200, R"({route="/users/{id}",method="GET",status="200"})"},
      {"second route", 1, "POST", 401, R"({route="/users",method="POST",status="401"})"},
      {"no route", -1, "GET", 404, R"({route="other",method="GET",status="404"})"},
      {"index past the table", 7, "GET", 404, R"({route="other",method="GET",status="404"})"},
      {"made-up method", -1, "BREW", 405, R"({route="other",method="other",status="405"})"},
      {"another made-up method", -1, "X-Y", 405, R"({route="other",method="other",status="405"})"},
      {"no header", -1, "", 400, R"({route="other",method="other",status="400"})"},
  };
  for (const Case& c : cases) {
    http::Completion done;
    done.route = c.route;
    done.method = c.method;
    done.status = c.status;
    done.elapsed = std::chrono::milliseconds(3);
    m.Observe(done);
  }
  const std::string text = registry.Render();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(text.find("zandrel_http_requests_total" + c.series), std::string::npos) << text;
  }
  // Two observations each: the index past the table and the made-up methods
  // share their series with the others.
  EXPECT_NE(text.find(R"(zandrel_http_requests_total{route="other",method="GET",status="404"} 2)"),
            std::string::npos);
  EXPECT_NE(
      text.find(R"(zandrel_http_requests_total{route="other",method="other",status="405"} 2)"),
      std::string::npos);
  EXPECT_NE(
      text.find(R"(zandrel_http_request_duration_seconds_count{route="other",method="GET"} 2)"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"(zandrel_http_request_duration_seconds_bucket{route="/users",method="POST",le="0.005"} 1)"),
      std::string::npos);
}

// A server of several I/O threads observes from all of them at once: every
// reply is counted once, in its own series, while new series are being made.
TEST(RequestMetricsTest, ObservationsFromSeveralThreadsAtOnceAreAllCounted) {
  http::Mux mux;
  const http::Handler nothing = [](http::ResponseWriter&, http::Request&) {};
  mux.Handle("GET", "/users/{id}", nothing);
  metrics::Registry registry;
  RequestMetrics m(mux, registry);
  constexpr int kThreads = 4, kEach = 2000, kStatuses = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < kEach; ++i) {
        http::Completion done;
        done.route = 0;
        done.method = "GET";
        done.status = 200 + i % kStatuses;  // series made while others count
        m.Observe(done);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = registry.Render();
  for (int status : {200, 249}) {
    SCOPED_TRACE(status);
    const std::string series =
        R"(zandrel_http_requests_total{route="/users/{id}",method="GET",status=")" +
        std::to_string(status) + R"("} )" + std::to_string(kThreads * kEach / kStatuses);
    EXPECT_NE(text.find(series + "\n"), std::string::npos) << text;
  }
  EXPECT_NE(
      text.find(
          R"(zandrel_http_request_duration_seconds_count{route="/users/{id}",method="GET"} )" +
          std::to_string(kThreads * kEach) + "\n"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace zandrel::app
