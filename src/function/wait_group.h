#pragma once
// A counter that Wait() blocks on until it is back at zero. The agent's main
// thread raises it to one during start-up and nothing lowers it, so the main
// thread stays blocked for the life of the process.
#include <condition_variable>
#include <mutex>

namespace zandrel::function {

class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lock(mutex_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The process-wide wait group of start-up.
inline WaitGroup Wg;

}  // namespace zandrel::function
