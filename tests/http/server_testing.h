#pragma once
// What the server tests share: how long a reply the server owes at once may
// take, a gate that holds handlers, and prompt reads on a client.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/http_client.h"

namespace zandrel::test {

// Within this a reply or a close the server owes at once has come; far above
// the small limits of the tests, far below the client's receive bound.
inline constexpr std::chrono::milliseconds kPrompt{5000};

// Handlers wait on it until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once `n` handlers are waiting (bounded wait).
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPrompt, [&] { return waiting_ >= n; });
  }
  int Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Reads one reply on `c`, which must come promptly.
inline Reply ReadPrompt(Client& c) {
  Reply r;
  EXPECT_TRUE(c.Readable(kPrompt)) << "no reply";
  EXPECT_TRUE(c.Read(r));
  return r;
}

// True when the server closed `c` (promptly, with nothing more to read).
inline bool ClosedPrompt(Client& c) { return c.Readable(kPrompt) && c.Closed(); }

}  // namespace zandrel::test
