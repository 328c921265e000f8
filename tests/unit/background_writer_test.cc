#include "log/background_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zandrel::log {
namespace {

using namespace std::chrono_literals;

// An output that can be held shut: a Write waits while it is closed. Records
// every batch it was given.
class Gate final : public WriteSyncer {
 public:
  WriteResult Write(std::string_view data) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    text_.append(data);
    ++batches_;
    return {data.size(), 0};
  }
  int Sync() override {
    ++syncs_;
    return 0;
  }

  void Open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  // Waits until `n` writes have begun (true) or a second passed (false).
  bool AwaitEntered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 1s, [&] { return entered_ >= n; });
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  int Batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::atomic<int> syncs_{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
  int batches_ = 0;
  std::string text_;
};

TEST(BackgroundWriter, SyncReturnsOnceEveryEarlierLineIsOutAndKeepsTheirOrder) {
  auto gate = std::make_shared<Gate>();
  BackgroundWriter writer(gate);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        writer.Write(std::to_string(t) + ":" + std::to_string(i) + "\n");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(writer.Sync(), 0);
  EXPECT_EQ(gate->syncs_.load(), 1);

  // Every line whole and once, and each thread's lines in the order written.
  std::vector<int> next(kThreads, 0);
  const std::string text = gate->Text();
  std::size_t at = 0;
  int lines = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line was cut";
    const std::string line = text.substr(at, end - at);
    const std::size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const int t = std::stoi(line.substr(0, colon));
    EXPECT_EQ(std::stoi(line.substr(colon + 1)), next[t]) << "thread " << t;
    next[t] = std::stoi(line.substr(colon + 1)) + 1;
    at = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_LT(gate->Batches(), kThreads * kLines) << "lines that wait together go out together";
}

TEST(BackgroundWriter, AStalledOutputHoldsNoWriterUntilTheBudgetIsFull) {
  auto gate = std::make_shared<Gate>();
  BackgroundWriter writer(gate, /*max_pending=*/64);
  gate->Open(false);
  writer.Write("first line, now stuck in the output\n");
  if (!gate->AwaitEntered(1)) {
    gate->Open(true);
    FAIL() << "the first line never reached the output";
  }

  // Within the budget a line returns at once although the output is stuck.
  const std::string line(30, 'x');
  writer.Write(line);
  writer.Write(line);

  // Past the budget the writer waits, and nothing is dropped.
  auto blocked = std::async(std::launch::async, [&] { writer.Write("last\n"); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  gate->Open(true);
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  writer.Sync();
  EXPECT_EQ(gate->Text(), "first line, now stuck in the output\n" + line + line + "last\n");
}

TEST(BackgroundWriter, DestructionWritesWhatIsLeft) {
  auto gate = std::make_shared<Gate>();
  gate->Open(false);
  // Opens the output while the writer's destructor waits for it.
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    gate->Open(true);
  });
  {
    BackgroundWriter writer(gate);
    writer.Write("a\n");
    writer.Write("b\n");
    writer.Write("c\n");
  }
  opener.join();
  EXPECT_EQ(gate->Text(), "a\nb\nc\n");
}

// An output that throws on its first write, as a daily file may when a
// rotation cannot start its purge thread.
class ThrowsOnce final : public WriteSyncer {
 public:
  WriteResult Write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    if (!thrown_) {
      thrown_ = true;
      throw std::runtime_error("no thread for the purge");
    }
    text_.append(data);
    return {data.size(), 0};
  }
  int Sync() override { return 0; }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  bool thrown_ = false;
  std::string text_;
};

TEST(BackgroundWriter, AnOutputThatThrowsLosesItsBatchAndTheLaneGoesOn) {
  auto out = std::make_shared<ThrowsOnce>();
  BackgroundWriter writer(out);
  writer.Write("lost\n");
  writer.Sync();
  writer.Write("kept\n");
  writer.Sync();
  EXPECT_EQ(out->Text(), "kept\n");
}

}  // namespace
}  // namespace zandrel::log
