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
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string WithNewline(std::string_view text) {
  std::string line = Printable(text, kLineLimit);
  line.push_back('\n');
  return line;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

namespace {

std::string Escape(std::string_view text, std::size_t limit, bool keep_tabs) {
  std::size_t keep = text.size();
  if (keep > limit) {
    keep = limit;
    // Back up to the start of a UTF-8 sequence, so no character is split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 16);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < keep; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsControl(c) || (keep_tabs && c == '\t')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  if (keep < text.size()) out += "...(" + std::to_string(text.size() - keep) + " more bytes)";
  return out;
}

}  // namespace

std::string Printable(std::string_view text, std::size_t limit) {
  return Escape(text, limit, false);
}

std::string PrintableLogText(std::string_view text) { return Escape(text, kLineLimit, true); }

void PrintLine(std::string_view text) { WriteAll(STDOUT_FILENO, WithNewline(text)); }
void PrintErrLine(std::string_view text) { WriteAll(STDERR_FILENO, WithNewline(text)); }
void PrintErrRaw(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void PrintFatalLine(std::string_view text) {
  PrintLine(text);
  PrintErrLine(text);
}

}  // namespace zandrel::log
