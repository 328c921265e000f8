#include "log/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "log/background_writer.h"
#include "log/console.h"
#include "log/daily_file.h"

namespace zandrel::log {

Logger* Elogger = nullptr;

namespace {

std::string LevelPrefix(const std::string& prefix, std::string_view word) {
  return "[" + prefix + "] [" + std::string(word) + "] ";
}

// `v` as exactly `width` decimal digits (zero-padded; higher digits dropped).
void AppendDigits(std::string& line, long long v, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  line.append(digits, static_cast<std::size_t>(width));
}

// "YYYY/MM/DD " and/or "HH:MM:SS[.uuuuuu] " in local time. Written digit by
// digit: every line pays for it.
void AppendTimeStamp(std::string& line, unsigned flags) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  if (flags & kDate) {
    AppendDigits(line, local.tm_year + 1900, 4);
    line += '/';
    AppendDigits(line, local.tm_mon + 1, 2);
    line += '/';
    AppendDigits(line, local.tm_mday, 2);
    line += ' ';
  }
  if (flags & (kTime | kMicroseconds)) {
    AppendDigits(line, local.tm_hour, 2);
    line += ':';
    AppendDigits(line, local.tm_min, 2);
    line += ':';
    AppendDigits(line, local.tm_sec, 2);
    if (flags & kMicroseconds) {
      line += '.';
      AppendDigits(line, duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000,
                   6);
    }
    line += ' ';
  }
}

void AppendPosition(std::string& line, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  line += file;
  line += ':';
  line += std::to_string(loc.line());
  line += ": ";
}

bool IsVerbLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the placeholder starting at format[i] == '%' (flags such as '+',
// '-', '#', ' ', '0' and a width may stand before the verb letter), or 0 when
// no verb letter follows.
std::size_t PlaceholderLength(std::string_view format, std::size_t i) {
  std::size_t j = i + 1;
  while (j < format.size() &&
         std::string_view("+-# 0123456789.").find(format[j]) != std::string_view::npos) {
    ++j;
  }
  return (j < format.size() && IsVerbLetter(format[j])) ? j - i + 1 : 0;
}

// Process-lifetime owner of the logger built by InitLogger. Deliberately
// never destroyed: request threads may still log while the process exits.
std::unique_ptr<Logger>& OwnedProcessLogger() {
  static auto* owned = new std::unique_ptr<Logger>();
  return *owned;
}

// The output lane of the logger InitLogger built last; set and replaced only
// while no other thread exists.
BackgroundWriter* process_lane = nullptr;

}  // namespace

LineWriter::LineWriter(std::shared_ptr<WriteSyncer> out, std::string prefix, unsigned flags)
    : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags) {}

void LineWriter::Output(const std::source_location& loc, std::string_view message) const {
  std::string line;
  line.reserve(prefix_.size() + 48 + message.size());
  line += prefix_;
  AppendTimeStamp(line, flags_);
  if (flags_ & kShortFile) AppendPosition(line, loc);
  // The message's own line end is kept; any other line break or control
  // character in it is escaped, so one call writes exactly one line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Tabs are kept: the labels of a message may begin with one.
  line += text::Printable(message, kLineLimit, text::Cut::kMarked, text::Tabs::kKept);
  line += '\n';
  out_->Write(line);  // write errors are not reported: there is nowhere to report them
}

std::string JoinValues(const Values& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ' ';
    text += values[i];
  }
  text += '\n';
  return text;
}

std::string FillFormat(std::string_view format, const Values& values) {
  std::string text;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      text += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      text += '%';
      ++i;
      continue;
    }
    const std::size_t length = PlaceholderLength(format, i);
    if (length == 0) {
      text += '%';
      continue;
    }
    if (next < values.size()) {
      text += values[next++];
    } else {
      text += "%!" + std::string(1, format[i + length - 1]) + "(MISSING)";
    }
    i += length - 1;
  }
  if (next < values.size()) {
    text += "%!(EXTRA ";
    for (std::size_t k = next; k < values.size(); ++k) {
      if (k > next) text += ", ";
      text += values[k];
    }
    text += ')';
  }
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

KivLogger::KivLogger(const std::shared_ptr<WriteSyncer>& out, const std::string& prefix,
                     unsigned flags, LogLevel level)
    : TRACE(out, LevelPrefix(prefix, "trace"), flags),
      DEBUG(out, LevelPrefix(prefix, "debug"), flags),
      INFO(out, LevelPrefix(prefix, "info "), flags),
      WARN(out, LevelPrefix(prefix, "warn "), flags),
      ERROR(out, LevelPrefix(prefix, "error"), flags),
      FATAL(out, LevelPrefix(prefix, "fatal"), flags),
      level(level) {}

void KivLogger::Plain(LogLevel at, const LineWriter& writer, const Values& values,
                      const std::source_location& loc) const {
  if (level.load(std::memory_order_relaxed) <= at) writer.Output(loc, JoinValues(values));
}

void KivLogger::Formatted(LogLevel at, const LineWriter& writer, std::string_view format,
                          const Values& values, const std::source_location& loc) const {
  if (level.load(std::memory_order_relaxed) <= at) {
    writer.Output(loc, FillFormat(format, values));
  }
}

void KivLogger::Debug(const Values& v, const std::source_location& loc) {
  Plain(kDebugLevel, DEBUG, v, loc);
}
void KivLogger::Debugf(std::string_view f, const Values& v, const std::source_location& loc) {
  Formatted(kDebugLevel, DEBUG, f, v, loc);
}
void KivLogger::Error(const Values& v, const std::source_location& loc) {
  Plain(kErrorLevel, ERROR, v, loc);
}
void KivLogger::Errorf(std::string_view f, const Values& v, const std::source_location& loc) {
  Formatted(kErrorLevel, ERROR, f, v, loc);
}
void KivLogger::Fatal(const Values& v, const std::source_location& loc) {
  Plain(kFatalLevel, FATAL, v, loc);
}
void KivLogger::Fatalf(std::string_view f, const Values& v, const std::source_location& loc) {
  Formatted(kFatalLevel, FATAL, f, v, loc);
}
void KivLogger::Info(const Values& v, const std::source_location& loc) {
  Plain(kInfoLevel, INFO, v, loc);
}
void KivLogger::Infof(std::string_view f, const Values& v, const std::source_location& loc) {
  Formatted(kInfoLevel, INFO, f, v, loc);
}
void KivLogger::Trace(const Values& v, const std::source_location& loc) {
  Plain(kTraceLevel, TRACE, v, loc);
}
void KivLogger::Tracef(std::string_view f, const Values& v, const std::source_location& loc) {
  Formatted(kTraceLevel, TRACE, f, v, loc);
}
void KivLogger::Warn(const Values& v, const std::source_location& loc) {
  Plain(kWarnLevel, WARN, v, loc);
}
void KivLogger::Warnf(std::string_view f, const Values& v, const std::source_location& loc) {
  Formatted(kWarnLevel, WARN, f, v, loc);
}

LogLevel KivLogger::Level() const { return level.load(std::memory_order_relaxed); }

void KivLogger::SetLevel(LogLevel new_level) { level.store(new_level, std::memory_order_relaxed); }

std::string KivLogger::LevelString() const {
  const LogLevel current = Level();
  if (current >= kOffLevel) return "off";
  if (current < kTraceLevel) return levelString[kTraceLevel];  // lets every message through
  return levelString[current];
}

std::unique_ptr<KivLogger> NewKivLogger3(const std::shared_ptr<WriteSyncer>& out,
                                         const std::string& prefix, unsigned flags,
                                         LogLevel level) {
  return std::make_unique<KivLogger>(out, prefix, flags, level);
}

void InitLogger(const std::string& logFile, std::int64_t days, const std::string& prefix,
                LogLevel logLevel) {
  // The file is written on a lane of its own: a request's thread only queues
  // its line. Lines still queued when the process exits are written then.
  auto lane = std::make_shared<BackgroundWriter>(std::make_shared<DailyFile>(logFile, days));
  std::unique_ptr<Logger>& owned = OwnedProcessLogger();
  owned = NewKivLogger3(lane, prefix, kLineLayout, logLevel);
  Elogger = owned.get();
  process_lane = lane.get();
  static const bool flush_at_exit = std::atexit([] { FlushLog(); }) == 0;
  (void)flush_at_exit;
  PrintLine("logFile=" + logFile + ", days=" + std::to_string(days) + ", prefix=" + prefix +
            ", logLevel=" + Elogger->LevelString());
}

void FlushLog() {
  if (process_lane != nullptr) process_lane->Sync();
}

std::string GetLevelString() { return Elogger != nullptr ? Elogger->LevelString() : ""; }

}  // namespace zandrel::log
