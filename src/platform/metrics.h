#pragma once
// Counters, gauges and histograms in the Prometheus text exposition format
// (version 0.0.4). A family is one metric name with its label names; each
// distinct list of label values is one series, created on first use and kept
// for the life of the process.
//
// Thread safety: every member may be called from any thread. Series are
// lock-free to update; With() takes the family's lock (shared when the series
// exists), so hot paths keep the reference it returns when the labels are
// fixed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zandrel::metrics {

using LabelValues = std::vector<std::string>;

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations in seconds (or any unit the family's name says) counted into
// fixed upper bounds; the +Inf bucket is implied.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);
  // Cumulative count per bound, then the +Inf count (== Count()).
  std::vector<std::uint64_t> Cumulative() const;
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double>& bounds_;  // owned by the family
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Default latency bounds in seconds: 0.5 ms to 10 s.
const std::vector<double>& LatencyBounds();

template <typename Series>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels,
         std::vector<double> bounds = {})
      : name_(std::move(name)),
        help_(std::move(help)),
        labels_(std::move(labels)),
        bounds_(std::move(bounds)) {}

  // The series for `values` (one per label name, in order).
  Series& With(const LabelValues& values = {});

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return labels_; }
  const std::vector<double>& Bounds() const { return bounds_; }
  // Calls `f(values, series)` for each series, in label order.
  void ForEach(const std::function<void(const LabelValues&, const Series&)>& f) const;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  std::vector<double> bounds_;
  mutable std::shared_mutex mutex_;
  std::map<LabelValues, std::unique_ptr<Series>> series_;  // guarded by mutex_
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// The metrics of one process. Families are added once (usually at start-up or
// on first use through a function-local static) and live as long as the
// registry; adding a name twice returns the first family.
class Registry {
 public:
  CounterFamily& AddCounter(const std::string& name, const std::string& help,
                            std::vector<std::string> labels = {});
  GaugeFamily& AddGauge(const std::string& name, const std::string& help,
                        std::vector<std::string> labels = {});
  HistogramFamily& AddHistogram(const std::string& name, const std::string& help,
                                std::vector<std::string> labels,
                                std::vector<double> bounds = LatencyBounds());
  // A gauge without labels whose value is read when the metrics are rendered;
  // `read` must be safe to call from any thread.
  void AddGaugeCallback(const std::string& name, const std::string& help,
                        std::function<double()> read);
  // The same for a counter kept elsewhere (a total that only grows, such as
  // the CPU time the kernel counts for the process).
  void AddCounterCallback(const std::string& name, const std::string& help,
                          std::function<double()> read);

  // Every family in the text exposition format, in the order added.
  std::string Render() const;

 private:
  struct Entry {
    std::unique_ptr<CounterFamily> counter;
    std::unique_ptr<GaugeFamily> gauge;
    std::unique_ptr<HistogramFamily> histogram;
    std::function<double()> callback;
    bool callback_counter = false;  // the callback's value is rendered as a counter
    const std::string& Name() const;
  };
  Entry* Find(const std::string& name);  // mutex_ held
  void AddCallback(const std::string& name, const std::string& help, std::function<double()> read,
                   bool counter);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;  // guarded by mutex_
};

// The process's registry, rendered by the management listener's /metrics.
Registry& Default();

// Escapes a label value for the text format: backslash, double quote and
// newline.
std::string EscapeLabel(const std::string& value);

}  // namespace zandrel::metrics
