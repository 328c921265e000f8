#include "log/background_writer.h"

#include <utility>

namespace zandrel::log {

BackgroundWriter::BackgroundWriter(std::shared_ptr<WriteSyncer> out, std::size_t max_pending)
    : out_(std::move(out)),
      max_pending_(max_pending),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

BackgroundWriter::~BackgroundWriter() {
  thread_.request_stop();  // wakes the writer through work_; it writes what is left first
  thread_.join();
}

WriteResult BackgroundWriter::Write(std::string_view data) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    // A line longer than the whole budget still goes out, alone.
    room_.wait(lock,
               [&] { return pending_.empty() || pending_.size() + data.size() <= max_pending_; });
    wake = idle_ && pending_.empty();
    pending_.append(data);
    ++queued_;
  }
  if (wake) work_.notify_one();
  return {data.size(), 0};
}

int BackgroundWriter::Sync() {
  {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    room_.wait(lock, [&] { return written_ >= target; });
  }
  return out_->Sync();
}

void BackgroundWriter::Run(std::stop_token stop) {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = true;
    work_.wait(lock, stop, [&] { return !pending_.empty(); });
    idle_ = false;
    if (pending_.empty()) return;  // stop requested and nothing left
    batch.swap(pending_);
    const std::uint64_t taken = queued_;
    lock.unlock();
    room_.notify_all();  // the buffer is empty again
    try {
      out_->Write(batch);
    } catch (...) {
      // The output failed past its own error reports (no memory, no thread
      // for a purge): this batch is lost, as a line is when its file cannot
      // be opened, and the lane goes on with the next one.
    }
    batch.clear();
    if (batch.capacity() > max_pending_) batch.shrink_to_fit();
    lock.lock();
    written_ = taken;
    room_.notify_all();
    if (stop.stop_requested()) continue;
    // Lets the next lines gather: while the writer is not idle, a line is
    // queued without waking anybody.
    lock.unlock();
    std::this_thread::sleep_for(kGather);
    lock.lock();
  }
}

}  // namespace zandrel::log
