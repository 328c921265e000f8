#pragma once
// Waiting in tests for something that will happen: look again and again
// until it holds, within a bound far above what it needs, instead of
// sleeping for a guessed time.
#include <chrono>
#include <thread>

namespace zandrel::test {

// Polls `pred` every `step` until it holds; false once `bound` has passed.
template <class Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds bound,
               std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace zandrel::test
