/*
 * Turns in-process measurements into text that a Prometheus server can scrape. Callers add a
 * family to a registry once, ask it for the series with their label values, and update that series
 * through atomics without a lock. Rendering walks the registry in the order families were added,
 * visits each series in turn, and formats names, labels and numbers with the local helpers. One
 * mutex guards the registry's list and a separate one in each family guards its series map, so a
 * scrape takes the registry's lock first and then a family's.
 */
#include "platform/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace zandrel::metrics {

// Keeps a reference to `bounds`, not a copy, so the vector must outlive the histogram and keep its
// size. There is no slot for values above the last bound: they show only in count_.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(new std::atomic<std::uint64_t>[bounds.size()]) {
  for (std::size_t i = 0; i < bounds.size(); ++i) buckets_[i].store(0);
}

void Histogram::Observe(double v) {
  // Buckets count each observation once, in the first bound that holds it;
  // Cumulative() adds them up.
  const auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);
  // lower_bound finds the first bound not below v, so bounds are inclusive: with bounds 1, 2.5 and
  // 5, a value of 2.5 lands in the second bucket and 6 in none.
  if (it != bounds_.end()) buckets_[it - bounds_.begin()].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::Cumulative() const {
  std::vector<std::uint64_t> out;
  out.reserve(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    out.push_back(total);
  }
  // The counters are relaxed and read one by one, so an Observe under way may have reached its
  // bucket but not yet count_. Taking the larger keeps the +Inf figure from falling below the last
  // bound's.
  out.push_back(std::max(total, Count()));
  return out;
}

const std::vector<double>& LatencyBounds() {
  static const std::vector<double> bounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                          0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return bounds;
}

namespace {

template <typename Series>
std::unique_ptr<Series> MakeSeries(const std::vector<double>& bounds) {
  if constexpr (std::is_same_v<Series, Histogram>) {
    return std::make_unique<Histogram>(bounds);
  } else {
    (void)bounds;
    return std::make_unique<Series>();
  }
}

std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// {a="x",b="y"} with an optional extra pair appended (the histogram's le).
std::string LabelText(const std::vector<std::string>& names, const LabelValues& values,
                      const std::string& extra_name = {}, const std::string& extra_value = {}) {
  if (names.empty() && extra_name.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    // A missing value is written as an empty one, so each name still gets its pair.
    out += names[i] + "=\"" + EscapeLabel(i < values.size() ? values[i] : std::string()) + "\"";
  }
  if (!extra_name.empty()) {
    if (!names.empty()) out += ',';
    // The extra value is not escaped; the histogram passes only a formatted number or "+Inf".
    out += extra_name + "=\"" + extra_value + "\"";
  }
  return out + "}";
}

// Help text escapes backslash and newline; label values also double quotes.
std::string Escape(const std::string& text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the backslashes it adds are never escaped again.
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

void Header(std::string& out, const std::string& name, const std::string& help, const char* type) {
  out += "# HELP " + name + ' ' + Escape(help, false) + '\n';
  out += "# TYPE " + name + ' ' + type + '\n';
}

}  // namespace

// The reference stays valid while the family lives, since the map owns each series through a
// pointer and nothing here erases one. Values must match the label names in number, or it throws
// before taking a lock.
template <typename Series>
Series& Family<Series>::With(const LabelValues& values) {
  if (values.size() != labels_.size())
    throw std::invalid_argument("metric " + name_ + ": wrong number of label values");
  {
    std::shared_lock lock(mutex_);
    const auto it = series_.find(values);
    if (it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mutex_);
  auto& slot = series_[values];
  // Another thread may have made this series between the two locks; only an empty slot is filled,
  // so both get the same one.
  if (!slot) slot = MakeSeries<Series>(bounds_);
  return *slot;
}

// The shared lock is held while `f` runs, so `f` must not call With() on the same family.
template <typename Series>
void Family<Series>::ForEach(
    const std::function<void(const LabelValues&, const Series&)>& f) const {
  std::shared_lock lock(mutex_);
  for (const auto& [values, series] : series_) f(values, *series);
}

// The member templates are defined only in this source, so a new series type needs its own
// instantiation here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

const std::string& Registry::Entry::Name() const {
  if (counter) return counter->Name();
  if (gauge) return gauge->Name();
  return histogram->Name();
}

Registry::Entry* Registry::Find(const std::string& name) {
  for (auto& e : entries_)
    if (e->Name() == name) return e.get();
  return nullptr;
}

// For a counter already added under this name, the new help and labels are ignored. Entries are
// held by pointer, so returned references survive growth of the vector.
CounterFamily& Registry::AddCounter(const std::string& name, const std::string& help,
                                    std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  if (Entry* e = Find(name); e && e->counter) return *e->counter;
  auto e = std::make_unique<Entry>();
  e->counter = std::make_unique<CounterFamily>(name, help, std::move(labels));
  entries_.push_back(std::move(e));
  return *entries_.back()->counter;
}

GaugeFamily& Registry::AddGauge(const std::string& name, const std::string& help,
                                std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  if (Entry* e = Find(name); e && e->gauge && !e->callback) return *e->gauge;
  auto e = std::make_unique<Entry>();
  e->gauge = std::make_unique<GaugeFamily>(name, help, std::move(labels));
  entries_.push_back(std::move(e));
  return *entries_.back()->gauge;
}

HistogramFamily& Registry::AddHistogram(const std::string& name, const std::string& help,
                                        std::vector<std::string> labels,
                                        std::vector<double> bounds) {
  // Observe's binary search and the running totals both need ascending bounds, so the caller may
  // give them in any order.
  std::sort(bounds.begin(), bounds.end());
  std::lock_guard lock(mutex_);
  if (Entry* e = Find(name); e && e->histogram) return *e->histogram;
  auto e = std::make_unique<Entry>();
  e->histogram =
      std::make_unique<HistogramFamily>(name, help, std::move(labels), std::move(bounds));
  entries_.push_back(std::move(e));
  return *entries_.back()->histogram;
}

void Registry::AddGaugeCallback(const std::string& name, const std::string& help,
                                std::function<double()> read) {
  AddCallback(name, help, std::move(read), false);
}

void Registry::AddCounterCallback(const std::string& name, const std::string& help,
                                  std::function<double()> read) {
  AddCallback(name, help, std::move(read), true);
}

void Registry::AddCallback(const std::string& name, const std::string& help,
                           std::function<double()> read, bool counter) {
  std::lock_guard lock(mutex_);
  // Adding a callback again replaces the function and keeps the entry's place and help text.
  if (Entry* e = Find(name); e && e->callback) {
    e->callback = std::move(read);
    return;
  }
  auto e = std::make_unique<Entry>();
  e->gauge = std::make_unique<GaugeFamily>(name, help, std::vector<std::string>{});
  e->callback = std::move(read);
  e->callback_counter = counter;
  entries_.push_back(std::move(e));
}

std::string Registry::Render() const {
  std::string out;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    // Tested first because a callback entry also holds a gauge family, which supplies just its
    // name and help and has no series to print. The callback runs with mutex_ held, so it must not
    // call back into this registry.
    if (e->callback) {
      Header(out, e->gauge->Name(), e->gauge->Help(), e->callback_counter ? "counter" : "gauge");
      out += e->gauge->Name() + ' ' + Number(e->callback()) + '\n';
    } else if (e->counter) {
      const CounterFamily& f = *e->counter;
      Header(out, f.Name(), f.Help(), "counter");
      f.ForEach([&](const LabelValues& v, const Counter& c) {
        out += f.Name() + LabelText(f.Labels(), v) + ' ' + std::to_string(c.Value()) + '\n';
      });
    } else if (e->gauge) {
      const GaugeFamily& f = *e->gauge;
      Header(out, f.Name(), f.Help(), "gauge");
      f.ForEach([&](const LabelValues& v, const Gauge& g) {
        out += f.Name() + LabelText(f.Labels(), v) + ' ' + Number(g.Value()) + '\n';
      });
    } else if (e->histogram) {
      const HistogramFamily& f = *e->histogram;
      Header(out, f.Name(), f.Help(), "histogram");
      f.ForEach([&](const LabelValues& v, const Histogram& h) {
        const auto counts = h.Cumulative();
        for (std::size_t i = 0; i < counts.size(); ++i) {
          // Cumulative() returns one count more than there are bounds; that last one is +Inf.
          const std::string le = i < f.Bounds().size() ? Number(f.Bounds()[i]) : "+Inf";
          out += f.Name() + "_bucket" + LabelText(f.Labels(), v, "le", le) + ' ' +
                 std::to_string(counts[i]) + '\n';
        }
        out += f.Name() + "_sum" + LabelText(f.Labels(), v) + ' ' + Number(h.Sum()) + '\n';
        // Taken from the same snapshot as the buckets, not from a new Count(), so _count equals
        // the +Inf bucket even while observations arrive.
        out += f.Name() + "_count" + LabelText(f.Labels(), v) + ' ' +
               std::to_string(counts.back()) + '\n';
      });
    }
  }
  return out;
}

Registry& Default() {
  static Registry registry;
  return registry;
}

std::string EscapeLabel(const std::string& value) { return Escape(value, true); }

}  // namespace zandrel::metrics
