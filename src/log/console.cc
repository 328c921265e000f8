/*
 * Sends console text straight to the standard descriptors with write(2), under one lock that keeps
 * concurrent messages from mixing.
 */
#include "log/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace zandrel::log {
namespace {

std::mutex console_mutex;  // guards both descriptors: one line at a time

void WriteAll(int fd, std::string_view data) {
  std::lock_guard lock(console_mutex);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing console
    }
    // A write may take only part of the data; the rest goes out next round, still under the lock.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The newline is added after the length limit is applied, so a cut line still ends.
std::string WithNewline(std::string_view text) {
  std::string line = Printable(text, kLineLimit);
  line.push_back('\n');
  return line;
}

}  // namespace

void PrintLine(std::string_view text) { WriteAll(STDOUT_FILENO, WithNewline(text)); }
void PrintErrLine(std::string_view text) { WriteAll(STDERR_FILENO, WithNewline(text)); }
void PrintErrRaw(std::string_view text) { WriteAll(STDERR_FILENO, text); }

// Takes the lock twice, so another thread's line can fall between the two copies.
void PrintFatalLine(std::string_view text) {
  PrintLine(text);
  PrintErrLine(text);
}

}  // namespace zandrel::log
