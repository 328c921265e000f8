#include "security/throttle.h"

#include <algorithm>

namespace zandrel::security {

LoginThrottle::LoginThrottle(Settings settings, std::function<Clock::time_point()> now)
    : settings_(settings), now_(std::move(now)) {}

void LoginThrottle::Expire(Clock::time_point now) {
  // A block ends at most `period` after the latest failure, and so does the
  // count: such an entry holds nothing any more.
  while (!entries_.empty() && entries_.front().last + settings_.period <= now) {
    index_.erase(entries_.front().address);
    entries_.pop_front();
  }
}

LoginThrottle::Admission LoginThrottle::Admit(const std::string& address) {
  return AdmitUntil(address, std::chrono::steady_clock::now() + settings_.place_wait);
}

LoginThrottle::Admission LoginThrottle::TryAdmit(const std::string& address) {
  return AdmitUntil(address, std::chrono::steady_clock::now());
}

LoginThrottle::Admission LoginThrottle::AdmitUntil(const std::string& address,
                                                   Clock::time_point give_up) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const Clock::time_point now = now_();
    Expire(now);
    const auto found = index_.find(address);
    Entry* e = found == index_.end() ? nullptr : &*found->second;
    if (e != nullptr && e->blocked && e->blocked_until > now) {
      Admission refused{false, !e->reported, e->failures};
      e->reported = true;
      return refused;
    }
    // Failures of the current count (none once its window or block is over),
    // plus the checks already running: each of those may still fail.
    const bool counting = e != nullptr && !e->blocked && e->window_start + settings_.period > now;
    const std::int64_t failures = counting ? e->failures : 0;
    const auto it = running_.find(address);
    const std::int64_t running = it == running_.end() ? 0 : it->second;
    if (failures + running < settings_.failures) {
      ++running_[address];
      return {};
    }
    // Every place is taken, some by checks still running: those may yet
    // succeed and free their places, so wait for them (briefly: a check is
    // one password hash).
    if (running == 0 || places_freed_.wait_until(lock, give_up) == std::cv_status::timeout) {
      Admission refused{false, e != nullptr && !e->reported, failures + running};
      if (e != nullptr) e->reported = true;
      return refused;
    }
  }
}

void LoginThrottle::EndCheck(const std::string& address) {
  const auto it = running_.find(address);
  if (it == running_.end()) return;
  if (--it->second <= 0) running_.erase(it);
  places_freed_.notify_all();
}

void LoginThrottle::Failed(const std::string& address) {
  std::lock_guard lock(mutex_);
  EndCheck(address);
  const Clock::time_point now = now_();
  Expire(now);
  List::iterator it;
  if (const auto found = index_.find(address); found != index_.end()) {
    it = found->second;
    entries_.splice(entries_.end(), entries_, it);  // iterators stay valid
  } else {
    if (entries_.size() >= std::max<std::size_t>(settings_.max_addresses, 1)) {
      index_.erase(entries_.front().address);
      entries_.pop_front();
    }
    it = entries_.emplace(entries_.end());
    it->address = address;
    it->window_start = now;
    index_.emplace(it->address, it);
  }
  Entry& e = *it;
  const bool block_over = e.blocked && e.blocked_until <= now;
  if (block_over || (!e.blocked && e.window_start + settings_.period <= now)) {
    e.failures = 0;
    e.window_start = now;
    e.blocked = false;
    e.reported = false;
  }
  ++e.failures;
  e.last = now;
  if (!e.blocked && e.failures >= settings_.failures) {
    e.blocked = true;
    e.blocked_until = now + settings_.period;
  }
}

void LoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  EndCheck(address);
  const auto found = index_.find(address);
  if (found == index_.end()) return;
  const List::iterator it = found->second;
  index_.erase(found);
  entries_.erase(it);
}

void LoginThrottle::SetLimits(std::int64_t failures, std::chrono::seconds period) {
  std::lock_guard lock(mutex_);
  settings_.failures = failures;
  settings_.period = period;
  places_freed_.notify_all();  // a raised limit may admit a waiting login
}

std::size_t LoginThrottle::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zandrel::security
