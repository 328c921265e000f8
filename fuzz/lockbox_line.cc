// lockbox's line reader on an in-memory file. The first input byte picks the
// buffer size (1 to 64, so lines are cut as well as kept whole); the rest is
// the file. Each line must be terminated within the buffer, hold no "\r" or
// "\n", and the reads must end after at most one line per byte plus one.
#include <cstdio>
#include <cstring>
#include <vector>

#include "check.h"
#include "lockbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zandrel::fuzz::Require;
  if (size < 1) return 0;
  const int buffer_size = 1 + data[0] % 64;
  // fmemopen refuses a zero-length buffer; an empty file is opened on /dev/null.
  std::vector<char> file_bytes(data + 1, data + size);
  std::FILE* file = file_bytes.empty() ? std::fopen("/dev/null", "r")
                                       : fmemopen(file_bytes.data(), file_bytes.size(), "r");
  Require(file != nullptr, "the in-memory file opens");
  // A guard byte past the buffer shows a write beyond `size`.
  std::vector<char> buffer(static_cast<std::size_t>(buffer_size) + 1, 'G');
  std::size_t lines = 0;
  int got = 0;
  while ((got = kt_get_line(file, buffer.data(), buffer_size)) == 1) {
    ++lines;
    Require(lines <= file_bytes.size() + 1, "reading ends");
    const std::size_t len = strnlen(buffer.data(), static_cast<std::size_t>(buffer_size));
    Require(len < static_cast<std::size_t>(buffer_size), "the line is terminated in the buffer");
    Require(std::memchr(buffer.data(), '\r', len) == nullptr, "no \\r kept");
    Require(std::memchr(buffer.data(), '\n', len) == nullptr, "no \\n kept");
    Require(buffer[static_cast<std::size_t>(buffer_size)] == 'G', "nothing written past size");
  }
  Require(got == 0, "the end of the file reads as 0");
  Require(kt_get_line(file, buffer.data(), buffer_size) == 0, "the end stays the end");
  Require(kt_get_line(nullptr, buffer.data(), buffer_size) == -1, "no file gives -1");
  Require(kt_get_line(file, nullptr, buffer_size) == -1, "no buffer gives -1");
  std::fclose(file);
  return 0;
}
