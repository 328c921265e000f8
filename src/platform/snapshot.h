#pragma once
// A value replaced whole while other threads read it (the settings a reload
// changes). A reader takes the current value once and keeps it for as long
// as it uses it: a replacement never changes a value a reader holds, and a
// value lives until its last reader lets it go. Safe from any thread; the
// lock is held only to copy or swap the pointer. (std::atomic<shared_ptr>
// would do the same, but its lock is invisible to ThreadSanitizer.)
#include <memory>
#include <mutex>
#include <utility>

namespace zandrel::platform {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(T value = T{}) : value_(std::make_shared<const T>(std::move(value))) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Store(std::shared_ptr<const T> value) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }  // the value replaced is let go outside the lock
  }
  void Set(T value) { Store(std::make_shared<const T>(std::move(value))); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace zandrel::platform
