#include "store/list_marks.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace zandrel::store {
namespace {

std::atomic<std::uint64_t> resource_changes{0};

// Drops the oldest entries of `entries` while they were made `life` or
// longer ago (entries made at about the same time on two threads may stand
// a little out of order: lookups check each one's age too).
template <class Entry>
void DropExpired(std::deque<Entry>& entries, store::list_marks::Clock::duration life,
                 store::list_marks::Clock::time_point now) {
  while (!entries.empty() && now - entries.front().made >= life) entries.pop_front();
}

// Appends `entry`, dropping the oldest beyond kMaxEntries.
template <class Entry>
void Append(std::deque<Entry>& entries, Entry entry) {
  entries.push_back(std::move(entry));
  while (entries.size() > store::list_marks::kMaxEntries) entries.pop_front();
}

}  // namespace

void NoteResourceChange() { resource_changes.fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t ResourceChanges() { return resource_changes.load(std::memory_order_acquire); }

namespace list_marks {

std::optional<std::string> Store::TakeMark(const Conditions& conditions, std::int64_t start_index,
                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  DropExpired(marks_, kMarkLife, now);
  const auto found = std::find_if(marks_.begin(), marks_.end(), [&](const Mark& m) {
    return m.next == start_index && now - m.made < kMarkLife && m.conditions == conditions;
  });
  if (found == marks_.end()) return std::nullopt;
  std::string last = std::move(found->last);
  marks_.erase(found);
  return last;
}

void Store::PutMark(const Conditions& conditions, std::int64_t next, std::string last,
                    Clock::time_point now) {
  std::lock_guard lock(mutex_);
  DropExpired(marks_, kMarkLife, now);
  // One mark per position of a list: the newest.
  std::erase_if(marks_,
                [&](const Mark& m) { return m.next == next && m.conditions == conditions; });
  Append(marks_, Mark{conditions, next, std::move(last), now});
}

std::optional<std::size_t> Store::RecentTotal(const Conditions& conditions, std::uint64_t changes,
                                              Clock::time_point now) {
  std::lock_guard lock(mutex_);
  DropExpired(totals_, kTotalLife, now);
  for (const Total& t : totals_) {
    if (t.changes == changes && now - t.made < kTotalLife && t.conditions == conditions) {
      return t.total;
    }
  }
  return std::nullopt;
}

void Store::PutTotal(const Conditions& conditions, std::size_t total, std::uint64_t changes,
                     Clock::time_point now) {
  std::lock_guard lock(mutex_);
  DropExpired(totals_, kTotalLife, now);
  std::erase_if(totals_, [&](const Total& t) { return t.conditions == conditions; });
  Append(totals_, Total{conditions, total, changes, now});
}

Store& Shared() {
  static Store store;
  return store;
}

}  // namespace list_marks
}  // namespace zandrel::store
