/*
 * Checks the metrics registry: the exact text it renders, what a repeated name returns, and that
 * updates from several threads are not lost. Each test builds its own Registry, so values start at
 * zero. A family hands out one series per set of label values through With(), and updates go to
 * that series.
 */
#include "platform/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zandrel::metrics {
namespace {

TEST(MetricsTest, RendersEachKindInTheTextFormat) {
  Registry r;
  auto& requests = r.AddCounter("t_requests_total", "Requests.", {"route", "status"});
  requests.With({"/a", "200"}).Inc();
  requests.With({"/a", "200"}).Inc(2);
  requests.With({"/b\"x\\\n", "404"}).Inc();
  r.AddGauge("t_open", "Open things.").With().Set(2.5);
  r.AddGaugeCallback("t_live", "Read when rendered.", [] { return 7.0; });
  // Buckets are cumulative: 0.05 falls under 0.1, 0.5 under 1 and 3 only under +Inf, giving 1, 2,
  // 3 and a sum of 3.55.
  auto& latency = r.AddHistogram("t_seconds", "Latency.", {"route"}, {0.1, 1});
  latency.With({"/a"}).Observe(0.05);
  latency.With({"/a"}).Observe(0.5);
  latency.With({"/a"}).Observe(3);

  // Families appear in the order they were added, not by name.
  EXPECT_EQ(r.Render(),
            "# HELP t_requests_total Requests.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\",status=\"200\"} 3\n"
            "t_requests_total{route=\"/b\\\"x\\\\\\n\",status=\"404\"} 1\n"
            "# HELP t_open Open things.\n"
            "# TYPE t_open gauge\n"
            "t_open 2.5\n"
            "# HELP t_live Read when rendered.\n"
            "# TYPE t_live gauge\n"
            "t_live 7\n"
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{route=\"/a\",le=\"0.1\"} 1\n"
            "t_seconds_bucket{route=\"/a\",le=\"1\"} 2\n"
            "t_seconds_bucket{route=\"/a\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{route=\"/a\"} 3.55\n"
            "t_seconds_count{route=\"/a\"} 3\n");
}

TEST(MetricsTest, AddingANameTwiceGivesTheFirstFamily) {
  Registry r;
  auto& a = r.AddCounter("t_total", "A.");
  auto& b = r.AddCounter("t_total", "B.");
  EXPECT_EQ(&a, &b);
  // The family has no labels, so one label value is one too many.
  EXPECT_THROW(a.With({"extra"}), std::invalid_argument);
}

TEST(MetricsTest, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  auto& family = r.AddCounter("t_total", "A.", {"k"});
  auto& histogram = r.AddHistogram("t_seconds", "B.", {}, {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        family.With({std::to_string(i % 3)}).Inc();
        // Threads 0 and 2 observe 0.5, threads 1 and 3 observe 2, so 20000 values fit the bound 1
        // and 40000 the last bucket. Both values are exact in binary, so the sum does not depend
        // on the order of additions.
        histogram.With().Observe(t % 2 == 0 ? 0.5 : 2);
      }
    });
  for (auto& th : threads) th.join();
  std::uint64_t total = 0;
  family.ForEach([&](const LabelValues&, const Counter& c) { total += c.Value(); });
  EXPECT_EQ(total, 40000u);
  EXPECT_EQ(histogram.With().Cumulative(), (std::vector<std::uint64_t>{20000, 40000}));
  EXPECT_DOUBLE_EQ(histogram.With().Sum(), 20000 * 0.5 + 20000 * 2.0);
}

}  // namespace
}  // namespace zandrel::metrics
