#pragma once
// A logger output for tests that keeps every Write as one entry, so a test
// sees the lines and how they were handed over. Any thread may write.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace zandrel::test {

class MemorySink final : public log::WriteSyncer {
 public:
  log::WriteResult Write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(data);
    return log::WriteResult{data.size(), 0};
  }
  int Sync() override { return 0; }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> writes_;
};

}  // namespace zandrel::test
