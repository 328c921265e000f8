/*
 * Turns log calls into finished lines and hands each line to an output in one Write. A call passes
 * the level check in KivLogger, its values become one message through JoinValues or FillFormat,
 * and the LineWriter of that level adds the head and writes it as text or JSON. The six writers
 * share one output, and the level is the only state of a logger that changes after construction.
 * InitLogger must run before SetLogDays or FlushLog has any effect, because it sets the
 * process-wide pointers that they and the front functions go through.
 */
#include "log/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "log/background_writer.h"
#include "log/console.h"
#include "log/daily_file.h"
#include "platform/json/codec.h"

namespace zandrel::log {

Logger* Elogger = nullptr;

namespace {

std::string LevelPrefix(const std::string& prefix, std::string_view word) {
  return "[" + prefix + "] [" + std::string(word) + "] ";
}

// `v` as exactly `width` decimal digits (zero-padded; higher digits dropped).
void AppendDigits(std::string& line, long long v, int width) {
  // The buffer bounds `width` at 8. Digits are filled from the right, so 7 with width 2 gives "07"
  // and 2026 with width 2 gives "26". `v` must not be negative, since its remainder would then
  // fall below '0'.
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
  // One clock reading serves both the date and the microseconds, so the parts of a stamp cannot
  // come from different instants.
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
  // kMicroseconds alone still prints the time, because a bare fraction would mean nothing.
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

// "file.cc:12": the base name of the statement's file and its line.
std::string Position(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return std::string(file) + ':' + std::to_string(loc.line());
}

// `message` without its line end, cut at kLineLimit bytes at the start of a
// UTF-8 sequence with the marker Printable uses, so one JSON line stays as
// bounded as a text line.
std::string_view JsonMessage(std::string_view message, std::string& marker) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  if (message.size() <= kLineLimit) return message;
  // The message is longer than the limit here, so message[keep] exists and is the first byte
  // dropped. While that byte is a UTF-8 continuation byte (binary 10xxxxxx) the cut moves back. A
  // three-byte character starting at offset 16383 is therefore dropped whole, with keep going from
  // 16384 to 16383.
  std::size_t keep = kLineLimit;
  while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  // Counts the bytes left out: 20000 ASCII bytes keep 16384 and give "...(3616 more bytes)". The
  // marker stays empty when nothing was cut, which is how Output tells the two cases apart.
  marker = "...(" + std::to_string(message.size() - keep) + " more bytes)";
  return message.substr(0, keep);
}

bool IsVerbLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the placeholder starting at format[i] == '%' (flags such as '+',
// '-', '#', ' ', '0' and a width may stand before the verb letter), or 0 when
// no verb letter follows.
std::size_t PlaceholderLength(std::string_view format, std::size_t i) {
  // In "%-5d" the scan passes '-' and '5', stops at 'd' and returns 4. A blank counts as a flag,
  // so "50% done" holds the placeholder "% d"; a literal percent sign before such text has to be
  // written "%%".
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
// Its daily file, kept for SetLogDays.
DailyFile* process_file = nullptr;

}  // namespace

LineWriter::LineWriter(std::shared_ptr<WriteSyncer> out, std::string prefix, unsigned flags,
                       LineFormat format, std::string level)
    : out_(std::move(out)),
      prefix_(std::move(prefix)),
      flags_(flags),
      format_(format),
      level_(std::move(level)) {}

std::string LineWriter::JsonHead(const std::source_location& loc, std::size_t more) const {
  std::string line;
  // `more` is only a size hint for what the caller will append. A wrong value costs a reallocation
  // or some spare memory, never a wrong line.
  line.reserve(96 + more);
  line += "{\"time\":\"";
  AppendRfc3339(line, std::chrono::system_clock::now());
  line += "\",\"level\":";
  json::Encode(line, level_);
  line += ",\"source\":";
  json::Encode(line, Position(loc));
  return line;
}

void LineWriter::Output(const std::source_location& loc, std::string_view message) const {
  if (format_ == LineFormat::kJson) {
    std::string marker;
    const std::string_view text = JsonMessage(message, marker);
    // The 16 covers the 11 bytes of the message key with its comma and colon, the two quotes
    // around the text and the closing brace with its newline. Escapes may still make the line
    // grow.
    std::string line = JsonHead(loc, text.size() + marker.size() + 16);
    line += ",\"message\":";
    json::Encode(line, marker.empty() ? std::string(text) : std::string(text) + marker);
    line += "}\n";
    out_->Write(line);
    return;
  }
  std::string line;
  line.reserve(prefix_.size() + 48 + message.size());
  line += prefix_;
  AppendTimeStamp(line, flags_);
  if (flags_ & kShortFile) {
    line += Position(loc);
    line += ": ";
  }
  // The message's own line end is kept; any other line break or control
  // character in it is escaped, so one call writes exactly one line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Tabs are kept: the labels of a message may begin with one.
  line += text::Printable(message, kLineLimit, text::Cut::kMarked, text::Tabs::kKept);
  line += '\n';
  out_->Write(line);  // write errors are not reported: there is nowhere to report them
}

void LineWriter::OutputFields(const std::source_location& loc, const LineFields& fields) const {
  if (format_ != LineFormat::kJson) {
    // The text form builds a message such as "status=200 bytes=512" and goes through Output, so
    // field values get the same escaping and length limit as any other message.
    std::string message;
    for (const LineField& f : fields) {
      if (!message.empty()) message += ' ';
      message += f.key;
      message += '=';
      if (const auto* text = std::get_if<std::string_view>(&f.value)) {
        message += *text;
      } else {
        // The variant has just two alternatives, so a value that is not a text is the count and
        // std::get finds it.
        message += std::to_string(std::get<std::uint64_t>(f.value));
      }
    }
    return Output(loc, message);
  }
  std::string line = JsonHead(loc, 32 * fields.size());
  for (const LineField& f : fields) {
    // The comma goes before each field because JsonHead ends with a complete value. An empty field
    // list therefore still closes into a valid object.
    line += ',';
    json::Encode(line, f.key);
    line += ':';
    std::visit([&line](const auto& value) { json::Encode(line, value); }, f.value);
  }
  line += "}\n";
  out_->Write(line);
}

// An empty list gives just the newline, which Output then writes as a line with no message.
std::string JoinValues(const Values& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ' ';
    text += values[i];
  }
  text += '\n';
  return text;
}

// Walks the format once and copies values in without scanning them again, so a '%' inside a value
// stays as it is. "a %s b %d" with the single value "x" gives "a x b %!d(MISSING)", and "n=%d"
// with 1, 2 and 3 gives "n=1%!(EXTRA 2, 3)", each followed by a newline.
std::string FillFormat(std::string_view format, const Values& values) {
  std::string text;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      text += format[i];
      continue;
    }
    // "%%" uses up no value. Both signs are consumed here, so the second one cannot start a
    // placeholder of its own.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      text += '%';
      ++i;
      continue;
    }
    const std::size_t length = PlaceholderLength(format, i);
    // A '%' that starts no placeholder, such as one at the end of the format, is kept as text and
    // uses no value.
    if (length == 0) {
      text += '%';
      continue;
    }
    if (next < values.size()) {
      text += values[next++];
    } else {
      // The last character of the placeholder is its verb letter, so "%-5d" is reported as
      // "%!d(MISSING)".
      text += "%!" + std::string(1, format[i + length - 1]) + "(MISSING)";
    }
    // The loop's own ++i takes the last step, landing on the character after the verb letter.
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

// The prefix takes the padded word ("info ") so that text columns line up, while the last argument
// is the bare word that JSON lines carry.
KivLogger::KivLogger(const std::shared_ptr<WriteSyncer>& out, const std::string& prefix,
                     unsigned flags, LogLevel level, LineFormat format)
    : TRACE(out, LevelPrefix(prefix, "trace"), flags, format, "trace"),
      DEBUG(out, LevelPrefix(prefix, "debug"), flags, format, "debug"),
      INFO(out, LevelPrefix(prefix, "info "), flags, format, "info"),
      WARN(out, LevelPrefix(prefix, "warn "), flags, format, "warn"),
      ERROR(out, LevelPrefix(prefix, "error"), flags, format, "error"),
      FATAL(out, LevelPrefix(prefix, "fatal"), flags, format, "fatal"),
      level(level),
      format_(format) {}

// Any value outside trace to error, including kOffLevel and negative numbers, gets the FATAL
// writer, so a caller always receives a valid reference.
const LineWriter& KivLogger::WriterAt(LogLevel at) const {
  switch (at) {
    case kTraceLevel:
      return TRACE;
    case kDebugLevel:
      return DEBUG;
    case kInfoLevel:
      return INFO;
    case kWarnLevel:
      return WARN;
    case kErrorLevel:
      return ERROR;
    default:
      return FATAL;
  }
}

// A logger at warn (3) passes error (4) and drops info (2); at kOffLevel (6) it drops all six
// named levels. Relaxed order is enough because the level guards no other data: a line racing with
// SetLevel goes by either the old or the new level.
void KivLogger::Fields(LogLevel at, const LineFields& fields, const std::source_location& loc) {
  if (level.load(std::memory_order_relaxed) <= at) WriterAt(at).OutputFields(loc, fields);
}

// The check comes before JoinValues, so a dropped message costs no text building here. It is
// needed although the front functions check too, since callers may use the Logger interface
// directly.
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

// This method and its siblings below pair a level constant with the writer of the same level. The
// two must agree: the constant decides whether the line is written, the writer how it is labelled.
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

// Takes any integer without a range check; the comparisons and LevelString cope with values
// outside 0 to 6.
void KivLogger::SetLevel(LogLevel new_level) { level.store(new_level, std::memory_order_relaxed); }

std::string KivLogger::LevelString() const {
  // The level is read once, so a concurrent SetLevel cannot change it between the range tests and
  // the array access. Both tests must come first, as levelString has entries only for 0 to 5.
  const LogLevel current = Level();
  if (current >= kOffLevel) return "off";
  if (current < kTraceLevel) return levelString[kTraceLevel];  // lets every message through
  return levelString[current];
}

std::unique_ptr<KivLogger> NewKivLogger3(const std::shared_ptr<WriteSyncer>& out,
                                         const std::string& prefix, unsigned flags, LogLevel level,
                                         LineFormat format) {
  return std::make_unique<KivLogger>(out, prefix, flags, level, format);
}

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
  long long frac = us % 1'000'000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative fraction.
  // Borrowing one second repairs it: -1 microsecond becomes second -1 with fraction 999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_gmtoff is in seconds: 3600 gives 60 and prints "+01:00", -12600 gives -210 and prints
  // "-03:30". The sign is written separately and the digits come from the absolute value, because
  // AppendDigits cannot take negative numbers.
  const long offset = tm.tm_gmtoff / 60;  // minutes east of UTC
  const long abs_offset = offset < 0 ? -offset : offset;
  AppendDigits(out, tm.tm_year + 1900LL, 4);
  out += '-';
  AppendDigits(out, tm.tm_mon + 1LL, 2);
  out += '-';
  AppendDigits(out, tm.tm_mday, 2);
  out += 'T';
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
  out += '.';
  AppendDigits(out, frac, 6);
  out += offset < 0 ? '-' : '+';
  AppendDigits(out, abs_offset / 60, 2);
  out += ':';
  AppendDigits(out, abs_offset % 60, 2);
}

void InitLogger(const std::string& logFile, std::int64_t days, const std::string& prefix,
                LogLevel logLevel, LineFormat format) {
  // The file is written on a lane of its own: a request's thread only queues
  // its line. Lines still queued when the process exits are written then.
  auto file = std::make_shared<DailyFile>(logFile, days);
  auto lane = std::make_shared<BackgroundWriter>(file);
  std::unique_ptr<Logger>& owned = OwnedProcessLogger();
  // On a second call this assignment destroys the previous logger while Elogger still points at
  // it, which is one reason no other thread may be running.
  owned = NewKivLogger3(lane, prefix, kLineLayout, logLevel, format);
  Elogger = owned.get();
  // These raw pointers own nothing. The lane lives through the shared pointers inside the logger's
  // writers, so both are replaced together with the logger.
  process_lane = lane.get();
  process_file = file.get();
  // The static makes the exit handler register once, however often InitLogger runs. The handler
  // reads process_lane when it runs, so it flushes the lane built last.
  static const bool flush_at_exit = std::atexit([] { FlushLog(); }) == 0;
  (void)flush_at_exit;
  // Needs Elogger already set. The level is printed by name, so a logLevel of 9 shows as "off".
  PrintLine("logFile=" + logFile + ", days=" + std::to_string(days) + ", prefix=" + prefix +
            ", logLevel=" + Elogger->LevelString() +
            (format == LineFormat::kJson ? ", format=json" : ""));
}

// Does nothing before InitLogger. Otherwise it only stores the new count, and files are removed no
// earlier than the next rotation.
void SetLogDays(std::int64_t days) {
  if (process_file != nullptr) process_file->SetDays(days);
}

// Acts on the lane InitLogger built, not on Elogger, so a logger of another origin placed in
// Elogger is not flushed here.
void FlushLog() {
  if (process_lane != nullptr) process_lane->Sync();
}

std::string GetLevelString() { return Elogger != nullptr ? Elogger->LevelString() : ""; }

}  // namespace zandrel::log
