#pragma once
// Hands lines to a slower output on a thread of its own, so that a thread
// that logs (an I/O thread above all) never waits for a file write.
//
// Write appends the line to a buffer and returns; the writer thread takes
// the whole buffer at once and writes it with one call to the output, then
// lets the next lines gather for kGather. Only a line that finds the writer
// asleep with nothing to do wakes it, so a busy process pays no wake-up per
// line, and a quiet one has its lines in the file at once.
//
// Nothing is dropped: when `max_pending` bytes wait already (the output has
// stalled, say on a full or hung disk), Write waits for room. Lines keep
// their order. Sync waits until every line written before it has gone to
// the output; destruction writes what is left and joins the thread.
//
// A line reaches the output a moment after it was written, so a line made
// just before midnight may land in the next day's file.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log/logger.h"

namespace zandrel::log {

class BackgroundWriter final : public WriteSyncer {
 public:
  static constexpr std::size_t kMaxPending = 8 * 1024 * 1024;
  static constexpr std::chrono::microseconds kGather{1000};

  explicit BackgroundWriter(std::shared_ptr<WriteSyncer> out,
                            std::size_t max_pending = kMaxPending);
  ~BackgroundWriter() override;

  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues `data`; reports it all as written. The output's own errors are
  // not reported (there is nowhere to report them).
  WriteResult Write(std::string_view data) override;

  // Waits until what was written before the call has gone to the output,
  // then syncs the output; returns its result.
  int Sync() override;

 private:
  void Run(std::stop_token stop);

  const std::shared_ptr<WriteSyncer> out_;
  const std::size_t max_pending_;

  std::mutex mutex_;
  std::condition_variable_any work_;  // the writer waits for lines
  std::condition_variable_any room_;  // writers wait for room or for a Sync's lines
  std::string pending_;               // lines not taken yet
  std::uint64_t queued_ = 0;          // batches queued so far (each Write that found room)
  std::uint64_t written_ = 0;         // of those, how many reached the output
  bool idle_ = false;                 // the writer waits for lines
  std::jthread thread_;               // last member: starts after the rest is set up
};

}  // namespace zandrel::log
