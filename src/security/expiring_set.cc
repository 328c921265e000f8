/*
 * Two structures change together under one mutex: a map answers lookups, and a queue in Put order
 * decides what is dropped. Renewing a key overwrites its map entry and appends another queue
 * element; the older element is then recognised as stale because its time no longer matches the
 * entry's. Put and Size run the cleanup, while Contains only compares times.
 */
#include "security/expiring_set.h"

#include <algorithm>

namespace zandrel::security {

ExpiringSet::ExpiringSet(std::chrono::milliseconds max_age, std::size_t capacity, Clock clock)
    : max_age_(max_age), capacity_(capacity), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void ExpiringSet::DropOld(std::chrono::steady_clock::time_point now) {
  while (!order_.empty()) {
    const auto& [key, added] = order_.front();
    auto it = entries_.find(key);
    const bool current = it != entries_.end() && it->second.added == added;
    // The front stays only while its entry is current, unexpired and the map is within capacity.
    // The sweep ends there, even if entries behind it have expired.
    if (current && entries_.size() <= capacity_ && it->second.until > now) break;
    if (current) entries_.erase(it);
    order_.pop_front();
  }
  // Renewals leave stale elements behind: keep the queue within twice the cap.
  while (order_.size() > 2 * capacity_ + 1) {
    auto it = entries_.find(order_.front().first);
    if (it != entries_.end() && it->second.added == order_.front().second) entries_.erase(it);
    order_.pop_front();
  }
}

void ExpiringSet::SetBounds(std::chrono::milliseconds max_age, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  max_age_ = max_age;
  capacity_ = capacity;
}

void ExpiringSet::Put(const std::string& key, std::chrono::milliseconds ttl) {
  std::lock_guard lock(mutex_);
  if (ttl.count() <= 0 || capacity_ == 0) return;
  const auto now = clock_();
  entries_[key] = Entry{now, now + std::min(ttl, max_age_)};
  order_.emplace_back(key, now);
  DropOld(now);
}

bool ExpiringSet::Contains(const std::string& key) {
  if (key.empty()) return false;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.until > clock_();
}

std::size_t ExpiringSet::Size() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  DropOld(now);
  // entries_.size() could be too high: an entry put later with a shorter ttl can expire behind a
  // live front.
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                [&](auto& e) { return e.second.until > now; }));
}

}  // namespace zandrel::security
