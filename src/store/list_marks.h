#pragma once
// What the SCIM lists remember between requests, so that a provider's walk
// through every user or group does not count and skip the whole list for
// each page:
//   - marks: where a walk stands. After a page, the key that ends it (the
//     last account id or role name in the list's order) and the startIndex
//     that follows it; a request for that startIndex under the same
//     conditions reads on after the key instead of skipping an offset.
//   - totals: the count of a list's conditions, reused for a short time
//     while no account or role was written through this agent.
//
// Ownership and bounds: one store for the process, owned by list_marks.cc,
// shared by every I/O thread under one mutex that is held only to copy
// entries in and out (never across a statement). At most kMaxEntries marks
// and kMaxEntries totals, the oldest dropped first; a mark lives kMarkLife
// and serves one request (it is taken out when used), a total lives
// kTotalLife and only while ResourceChanges() stays what it was when its
// count began.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mysql/types.h"

namespace zandrel::store {

// Called after every write of accounts or roles through this agent (a
// creation, a change, a deletion), whether or not it committed: it may have
// moved a resource into or out of a list.
void NoteResourceChange();
// How many times NoteResourceChange has been called.
std::uint64_t ResourceChanges();

namespace list_marks {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxEntries = 256;
inline constexpr Clock::duration kMarkLife = std::chrono::seconds(60);
inline constexpr Clock::duration kTotalLife = std::chrono::seconds(2);

// The rows a list reads: its resource type and its SQL conditions with
// their parameters.
struct Conditions {
  std::string type;
  std::string sql;
  std::vector<mysql::Param> params;
  bool operator==(const Conditions&) const = default;
};

// A store of marks and totals; `now` is given by the caller.
class Store {
 public:
  // The key after which the page at `start_index` under `conditions`
  // starts, taken out of the store; nullopt without a live mark.
  std::optional<std::string> TakeMark(const Conditions& conditions, std::int64_t start_index,
                                      Clock::time_point now);
  // The page before `next` under `conditions` ends at `last`.
  void PutMark(const Conditions& conditions, std::int64_t next, std::string last,
               Clock::time_point now);
  // The total of `conditions` counted less than kTotalLife ago, when
  // `changes` (ResourceChanges() now) is what it was when that count began.
  std::optional<std::size_t> RecentTotal(const Conditions& conditions, std::uint64_t changes,
                                         Clock::time_point now);
  // `total` of `conditions`, from a count that began when ResourceChanges()
  // was `changes`.
  void PutTotal(const Conditions& conditions, std::size_t total, std::uint64_t changes,
                Clock::time_point now);

 private:
  struct Mark {
    Conditions conditions;
    std::int64_t next = 0;
    std::string last;
    Clock::time_point made;
  };
  struct Total {
    Conditions conditions;
    std::size_t total = 0;
    std::uint64_t changes = 0;
    Clock::time_point made;
  };
  std::mutex mutex_;
  std::deque<Mark> marks_;    // oldest first
  std::deque<Total> totals_;  // oldest first
};

// The process's store.
Store& Shared();

}  // namespace list_marks
}  // namespace zandrel::store
