#pragma once
// The process's leveled logger.
//
// Other modules log through the front functions at the bottom of this file:
//
//   log::Trace("\tFrom Host:", peer);          // "\tFrom Host: 10.1.1.20:51234\n"
//   log::Infof("VORN zandrel version: %s %s %s", a, b, c);
//
// Their first argument (a label or a format text) carries the caller's
// std::source_location, so the line names the calling statement's file and
// line.
//
// Values are shown in their default text form (record::Text): strings as they
// are, integers in decimal, described records as "{v1 v2}".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/record.h"

namespace zandrel::log {

// 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 fatal, 6 off. A message is
// written when its level is not below the logger's.
using LogLevel = int;
inline constexpr LogLevel kTraceLevel = 0;
inline constexpr LogLevel kDebugLevel = 1;
inline constexpr LogLevel kInfoLevel = 2;
inline constexpr LogLevel kWarnLevel = 3;
inline constexpr LogLevel kErrorLevel = 4;
inline constexpr LogLevel kFatalLevel = 5;
inline constexpr LogLevel kOffLevel = 6;

// Outcome of one write: the bytes that went out and the errno value of the
// failure that stopped it (0 when everything was written).
struct WriteResult {
  std::size_t count = 0;
  int error = 0;
};

// An output for whole lines. Implementations must be safe to call from any
// thread and must hand each Write to the system so that concurrent lines do
// not interleave.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual WriteResult Write(std::string_view data) = 0;
  // Returns 0 or an errno value. Nothing in the agent calls it.
  virtual int Sync() = 0;
};

// Line layout switches for NewKivLogger3.
enum LineFlags : unsigned {
  kDate = 1,          // local date YYYY/MM/DD
  kTime = 2,          // local time HH:MM:SS
  kMicroseconds = 4,  // ".uuuuuu" after the time (implies kTime)
  kShortFile = 8,     // base name of the source file and the line
  kLineLayout = kDate | kTime | kMicroseconds | kShortFile,  // what InitLogger uses
};

// Values already turned into their text form, one entry per value.
using Values = std::vector<std::string>;

// How a line is written out:
//  - kText: "[P] [info ] 2026/12/18 12:00:00.123456 file.cc:12: message", the
//    layout the line flags choose, in local time;
//  - kJson: one JSON object per line, {"time":"2026-12-18T12:00:00.123456+01:00",
//    "level":"info","source":"file.cc:12","message":"..."}: the local time in
//    RFC 3339 with its UTC offset and microseconds, the level's word, the
//    statement, and the message without its newline (a line of fields carries
//    its fields in place of "message"). Every text is escaped by the JSON
//    writer (json::Encode), so control characters never break a line.
enum class LineFormat { kText, kJson };

// One named value of a line of fields: a text or a count. The views must
// outlive the call that takes them.
struct LineField {
  std::string_view key;
  std::variant<std::string_view, std::uint64_t> value;
};
using LineFields = std::vector<LineField>;

// The logger abstraction. Plain forms join their values with single blanks
// and end the message with a newline; f forms fill `format` (%s, %d, %v and
// the like each take the next value's text, %% is a percent sign) and add a
// newline when the result lacks one. `loc` is the statement printed on the
// line. All operations are safe to call from any thread.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(const Values& values, const std::source_location& loc) = 0;
  virtual void Debugf(std::string_view format, const Values& values,
                      const std::source_location& loc) = 0;
  virtual void Error(const Values& values, const std::source_location& loc) = 0;
  virtual void Errorf(std::string_view format, const Values& values,
                      const std::source_location& loc) = 0;
  // Writes at fatal level only; the process goes on.
  virtual void Fatal(const Values& values, const std::source_location& loc) = 0;
  virtual void Fatalf(std::string_view format, const Values& values,
                      const std::source_location& loc) = 0;
  virtual void Info(const Values& values, const std::source_location& loc) = 0;
  virtual void Infof(std::string_view format, const Values& values,
                     const std::source_location& loc) = 0;
  virtual LogLevel Level() const = 0;
  // "trace" .. "fatal" for 0..5, "off" for 6 and above, "trace" below 0.
  virtual std::string LevelString() const = 0;
  virtual void SetLevel(LogLevel level) = 0;
  virtual void Trace(const Values& values, const std::source_location& loc) = 0;
  virtual void Tracef(std::string_view format, const Values& values,
                      const std::source_location& loc) = 0;
  virtual void Warn(const Values& values, const std::source_location& loc) = 0;
  virtual void Warnf(std::string_view format, const Values& values,
                     const std::source_location& loc) = 0;
  // A line of named values at level `at` (the access line): in kJson each
  // field is a key of the line's object, in place of "message"; in kText the
  // message is the fields as "key=value", joined by blanks.
  virtual void Fields(LogLevel at, const LineFields& fields, const std::source_location& loc) = 0;
  virtual LineFormat Format() const = 0;
};

// Builds one complete line (prefix, time stamp, source position, message; or
// the JSON object of `format`) and hands it to the output in a single Write.
// Holds no mutable state.
class LineWriter {
 public:
  // `level` is the level's word, for kJson ("info"); kText writes `prefix`.
  LineWriter(std::shared_ptr<WriteSyncer> out, std::string prefix, unsigned flags,
             LineFormat format = LineFormat::kText, std::string level = "");
  void Output(const std::source_location& loc, std::string_view message) const;
  void OutputFields(const std::source_location& loc, const LineFields& fields) const;

 private:
  // The start of a kJson line: time, level and source, without the closing
  // brace.
  std::string JsonHead(const std::source_location& loc, std::size_t more) const;

  std::shared_ptr<WriteSyncer> out_;
  std::string prefix_;
  unsigned flags_;
  LineFormat format_;
  std::string level_;
};

// The one Logger: six line writers on the same output, differing only in
// their prefix "[P] [trace] " .. "[P] [fatal] " (info and warn padded to five
// characters). Write errors of the output are ignored.
class KivLogger final : public Logger {
 public:
  KivLogger(const std::shared_ptr<WriteSyncer>& out, const std::string& prefix, unsigned flags,
            LogLevel level, LineFormat format = LineFormat::kText);

  void Debug(const Values& values, const std::source_location& loc) override;
  void Debugf(std::string_view format, const Values& values,
              const std::source_location& loc) override;
  void Error(const Values& values, const std::source_location& loc) override;
  void Errorf(std::string_view format, const Values& values,
              const std::source_location& loc) override;
  void Fatal(const Values& values, const std::source_location& loc) override;
  void Fatalf(std::string_view format, const Values& values,
              const std::source_location& loc) override;
  void Info(const Values& values, const std::source_location& loc) override;
  void Infof(std::string_view format, const Values& values,
             const std::source_location& loc) override;
  LogLevel Level() const override;
  std::string LevelString() const override;
  void SetLevel(LogLevel level) override;
  void Trace(const Values& values, const std::source_location& loc) override;
  void Tracef(std::string_view format, const Values& values,
              const std::source_location& loc) override;
  void Warn(const Values& values, const std::source_location& loc) override;
  void Warnf(std::string_view format, const Values& values,
             const std::source_location& loc) override;
  void Fields(LogLevel at, const LineFields& fields, const std::source_location& loc) override;
  LineFormat Format() const override { return format_; }

 private:
  const LineWriter& WriterAt(LogLevel at) const;
  void Plain(LogLevel at, const LineWriter& writer, const Values& values,
             const std::source_location& loc) const;
  void Formatted(LogLevel at, const LineWriter& writer, std::string_view format,
                 const Values& values, const std::source_location& loc) const;

  LineWriter TRACE;
  LineWriter DEBUG;
  LineWriter INFO;
  LineWriter WARN;
  LineWriter ERROR;
  LineWriter FATAL;
  std::atomic<LogLevel> level;  // atomic so SetLevel may race with logging threads
  const LineFormat format_;
  static constexpr const char* levelString[] = {"trace", "debug", "info", "warn", "error", "fatal"};
};

// Message text of the plain forms: values joined by single blanks, then "\n".
std::string JoinValues(const Values& values);
// Message text of the f forms: `format` filled with the values, a newline
// added when the result does not end with one. A placeholder with no value
// left becomes "%!v(MISSING)"; values left over are appended as
// "%!(EXTRA a, b)".
std::string FillFormat(std::string_view format, const Values& values);

std::unique_ptr<KivLogger> NewKivLogger3(const std::shared_ptr<WriteSyncer>& out,
                                         const std::string& prefix, unsigned flags, LogLevel level,
                                         LineFormat format = LineFormat::kText);

// Appends `now` as "2026-12-16T19:08:09.123456+01:00": local time, RFC 3339
// with microseconds and the UTC offset of that instant.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point now);

// The process logger. Set by InitLogger during start-up, while the main thread
// is the only thread, and only read afterwards, without a lock; the front
// functions do nothing while it is null. It does not own its logger: the one
// InitLogger builds lives until the process ends (never destroyed, so threads
// still logging while the process exits find it intact). Tests may point it at
// a logger of their own while no other thread logs, and reset it to null.
extern Logger* Elogger;

// Opens the daily log file `logFile` (keeping `days` files, or files of the
// last 7 days when days <= 0), builds the process logger on it with `prefix`,
// `logLevel` and `format`, sets Elogger and prints the settings line on
// standard output. Call only while no other thread exists; a second call
// replaces the first logger (writing out the first one's lines).
void InitLogger(const std::string& logFile, std::int64_t days, const std::string& prefix,
                LogLevel logLevel, LineFormat format = LineFormat::kText);

// Changes how many daily files InitLogger's file keeps from its next purge on
// (as InitLogger's `days`); any thread.
void SetLogDays(std::int64_t days);

// Waits until every line the process logger took so far is in its file.
// InitLogger's logger writes its file on a thread of its own; this runs by
// itself when the process exits (std::exit or a return from main), not on
// _exit or a crash, where the lines of the last moment may be lost.
void FlushLog();

// Elogger's LevelString(); empty while Elogger is null.
std::string GetLevelString();

// ---- Front functions -------------------------------------------------------

// The first argument of every front function: the label or format text, and
// the position of the statement that logs it. The position is taken where the
// text is converted, which is the caller's own statement.
struct Located {
  std::string_view text;
  std::source_location loc;

  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Located(
      const S& s, std::source_location where = std::source_location::current())
      : text(s), loc(where) {}
};

namespace detail {

inline bool Enabled(LogLevel at) { return Elogger != nullptr && Elogger->Level() <= at; }

template <class... V>
Values Texts(const V&... values) {
  return Values{record::Text(values)...};
}

}  // namespace detail

// Plain forms: the label and the values joined by blanks.
template <class... V>
void Trace(Located label, const V&... values) {
  if (detail::Enabled(kTraceLevel)) Elogger->Trace(detail::Texts(label.text, values...), label.loc);
}
template <class... V>
void Debug(Located label, const V&... values) {
  if (detail::Enabled(kDebugLevel)) Elogger->Debug(detail::Texts(label.text, values...), label.loc);
}
template <class... V>
void Info(Located label, const V&... values) {
  if (detail::Enabled(kInfoLevel)) Elogger->Info(detail::Texts(label.text, values...), label.loc);
}
template <class... V>
void Warn(Located label, const V&... values) {
  if (detail::Enabled(kWarnLevel)) Elogger->Warn(detail::Texts(label.text, values...), label.loc);
}
template <class... V>
void Error(Located label, const V&... values) {
  if (detail::Enabled(kErrorLevel)) Elogger->Error(detail::Texts(label.text, values...), label.loc);
}
template <class... V>
void Fatal(Located label, const V&... values) {
  if (detail::Enabled(kFatalLevel)) Elogger->Fatal(detail::Texts(label.text, values...), label.loc);
}

// f forms: the format filled with the values.
template <class... V>
void Tracef(Located format, const V&... values) {
  if (detail::Enabled(kTraceLevel))
    Elogger->Tracef(format.text, detail::Texts(values...), format.loc);
}
template <class... V>
void Debugf(Located format, const V&... values) {
  if (detail::Enabled(kDebugLevel))
    Elogger->Debugf(format.text, detail::Texts(values...), format.loc);
}
template <class... V>
void Infof(Located format, const V&... values) {
  if (detail::Enabled(kInfoLevel))
    Elogger->Infof(format.text, detail::Texts(values...), format.loc);
}
template <class... V>
void Warnf(Located format, const V&... values) {
  if (detail::Enabled(kWarnLevel))
    Elogger->Warnf(format.text, detail::Texts(values...), format.loc);
}
template <class... V>
void Errorf(Located format, const V&... values) {
  if (detail::Enabled(kErrorLevel))
    Elogger->Errorf(format.text, detail::Texts(values...), format.loc);
}
template <class... V>
void Fatalf(Located format, const V&... values) {
  if (detail::Enabled(kFatalLevel))
    Elogger->Fatalf(format.text, detail::Texts(values...), format.loc);
}

// A line of named values (see Logger::Fields), at level `at`.
inline void Fields(LogLevel at, const LineFields& fields,
                   std::source_location loc = std::source_location::current()) {
  if (detail::Enabled(at)) Elogger->Fields(at, fields, loc);
}

// True when the process logger writes JSON lines.
inline bool JsonLines() { return Elogger != nullptr && Elogger->Format() == LineFormat::kJson; }

}  // namespace zandrel::log
