#pragma once
// The daily log file: lines go to `logFile` + "-YYYYMMDD", named by the local
// date, a new file starting at every local midnight (the lines' time stamps
// are local time too, so each file holds the lines stamped with its date);
// `logFile` itself is a symbolic link to the current file; old files are
// removed.
//
// Thread rules: Write may be called from any thread. One mutex guards the
// name check, the rotation and the write, so lines never interleave and one
// rotation runs at a time. Removals of old files run on a background thread
// owned by the writer (joined before the next purge starts and on
// destruction).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/logger.h"

namespace zandrel::log {

// Source of the current instant; tests inject one to cross day boundaries.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The glob pattern of the names a purge considers: every conversion of
// `pattern` ('%' followed by a letter, '+' or '%') becomes '*', runs of them
// merged; glob special characters of the literal parts are escaped.
std::string PurgeGlob(std::string_view pattern);

// Makes the directory that will hold the daily files of `logFile`, with its
// missing parents, each with mode 0750 (the log holds client addresses and
// request details). Returns the error text, empty when the directory exists
// or was made. For start-up: a writer whose directory is missing loses every
// line.
std::string MakeLogDirectory(const std::string& logFile);

class DailyFile final : public WriteSyncer {
 public:
  // `days` > 0 keeps that many dated files; otherwise files whose last change
  // is 7 days old or older are removed. An empty clock means the system clock.
  // Nothing is opened until the first Write.
  DailyFile(const std::string& logFile, std::int64_t days, Clock clock = {});
  // Changes what the next purge keeps, as `days` of the constructor does.
  void SetDays(std::int64_t days) { max_count_.store(days > 0 ? days : 0); }
  ~DailyFile() override;

  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Writes `data` in one piece to the file of the current day, rotating first
  // when the day changed. When the file cannot be opened (a missing
  // directory, for one) the data is lost and the errno value is returned.
  WriteResult Write(std::string_view data) override;
  int Sync() override { return 0; }  // every Write goes straight to the system

  // Blocks until the removals started by the last rotation are done.
  void WaitForPurge();

  // The dated file name in use at `now`.
  std::string FileNameAt(std::chrono::system_clock::time_point now) const;

 private:
  // Owns one descriptor; closes it on destruction.
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

   private:
    int fd_ = -1;
  };

  void Rotate(const std::string& new_name, std::chrono::system_clock::time_point now);
  bool ReplaceLink(const std::string& new_name);
  std::vector<std::string> PurgeVictims(std::chrono::system_clock::time_point now) const;

  const std::string pattern_;            // strftime pattern of the dated names
  const std::string link_name_;          // empty: no link
  std::atomic<std::int64_t> max_count_;  // > 0: files kept; otherwise the age limit applies
  const Clock clock_;

  std::mutex mutex_;  // guards everything below
  std::string current_name_;
  std::time_t named_second_ = -1;  // the second current_name_ was last checked at
  Fd file_;
  std::jthread purge_;
};

}  // namespace zandrel::log
