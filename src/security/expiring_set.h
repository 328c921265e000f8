#pragma once
// A bounded set of texts that each expire: the issued tokens of the memory
// store (TokenSet, token.h) and the database store's recent positive answers
// (TokenTable, token_store.h). One lock, held for a single insert or lookup;
// safe from any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace zandrel::security {

// Each member lives for the time given to Put, at most `max_age`; at most
// `capacity` members are held, the oldest (by their last Put) dropped first.
class ExpiringSet {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ExpiringSet(std::chrono::milliseconds max_age, std::size_t capacity, Clock clock = {});

  // Holds `key` for `ttl`, cut to max_age; a ttl of zero or less does
  // nothing. A key already held gets the new time and counts as the newest.
  void Put(const std::string& key, std::chrono::milliseconds ttl);
  // True when `key` is not empty, was put and has not expired.
  bool Contains(const std::string& key);
  // The members that have not expired.
  std::size_t Size();
  // New bounds for the members put from now on (a reload); those held keep
  // their times, and a lowered capacity drops the oldest at the next Put.
  void SetBounds(std::chrono::milliseconds max_age, std::size_t capacity);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point added, until;
  };
  void DropOld(std::chrono::steady_clock::time_point now);  // lock held

  std::mutex mutex_;
  std::chrono::milliseconds max_age_;  // guarded by mutex_
  std::size_t capacity_;               // guarded by mutex_
  Clock clock_;
  std::unordered_map<std::string, Entry> entries_;
  // Oldest first, with the time each was added; an element whose entry was
  // renewed or dropped since is skipped when it reaches the front.
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> order_;
};

}  // namespace zandrel::security
