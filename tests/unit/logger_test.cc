/*
 * Exercises the logger through its front functions and compares the lines that come out: level
 * filtering, escaping, joining and formatting of values, and the text and JSON layouts. The front
 * functions write through the global Elogger, so a logger must be installed there first and taken
 * out before it goes away. LoggerTest does this with a sink in memory that records each write;
 * InitLoggerTest lets InitLogger set up a real file in a temporary directory. Lines carry the file
 * name and line number of the calling statement, which several checks rely on.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include "log/console.h"
#include "support/memory_sink.h"
#include "support/scoped_tz.h"

namespace zandrel::log {
namespace {

namespace fs = std::filesystem;

using test::MemorySink;
using test::ScopedTz;

// Records shaped like the router's error reply, to check the default text form.
struct Message {
  std::string ErrorCode;
  std::string ErrorInfo;
  static constexpr auto Fields() {
    return std::tuple{record::F("ErrorCode", "errorCode", "", &Message::ErrorCode),
                      record::F("ErrorInfo", "errorInfo", "", &Message::ErrorInfo)};
  }
};
struct Reply {
  // The nested record gives the text form its second pair of braces, as in "{{1 The requested URI
  // does not exist}}".
  Message Error;
  static constexpr auto Fields() {
    return std::tuple{record::F("Error", "error", "", &Reply::Error)};
  }
};

// "YYYY/MM/DD HH:MM:SS" of `t` in local time, or another strftime `format`.
std::string LocalStamp(std::chrono::system_clock::time_point t,
                       const char* format = "%Y/%m/%d %H:%M:%S") {
  // localtime_r follows the time zone in force, so a test's ScopedTz must still be alive here for
  // the stamp to match the logger's. Both formats in use give 19 characters, well within the
  // buffer.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

// The message part of a line written from this file.
std::string MessageOf(const std::string& line) {
  // Skips the file name, then the line number up to the next ": ", so "logger_test.cc:12: a b 3"
  // gives "a b 3". A line without the marker comes back inside a readable text, so the failed
  // comparison shows it.
  const std::string marker = "logger_test.cc:";
  const auto at = line.find(marker);
  if (at == std::string::npos) return "<no position in: " + line + ">";
  const auto colon = line.find(": ", at + marker.size());
  return line.substr(colon + 2);
}

class LoggerTest : public ::testing::Test {
 protected:
  // Replaces sink and logger together, so a test that calls it again starts with no writes
  // recorded. Elogger must be set each time, as the assignment destroys the logger it pointed to.
  void Install(LogLevel level, LineFormat format = LineFormat::kText) {
    sink_ = std::make_shared<MemorySink>();
    logger_ = NewKivLogger3(sink_, "vorn:zandrel", kLineLayout, level, format);
    Elogger = logger_.get();
  }
  void SetUp() override { Install(kTraceLevel); }
  // Runs before the fixture's members are destroyed, so the global does not outlast the logger it
  // points to.
  void TearDown() override { Elogger = nullptr; }

  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<KivLogger> logger_;
};

TEST_F(LoggerTest, LineCarriesPrefixLocalTimeAndCallingStatement) {
  // In a POSIX zone string the sign is reversed: -09:30 is nine and a half hours ahead of UTC.
  ScopedTz tz("XYZ-09:30");  // local time differs from UTC
  const auto before = std::chrono::system_clock::now();
  // The call has to stay on the line right after this one, or the expected line number is off;
  // nothing may be put between them.
  const int line = __LINE__ + 1;
  log::Trace("\tFrom Host:", "10.1.1.20:51234");
  const auto after = std::chrono::system_clock::now();

  const auto writes = sink_->Writes();
  ASSERT_EQ(writes.size(), 1u) << "one write per line";
  const std::regex layout(
      R"(\[vorn:zandrel\] \[trace\] (\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})\.\d{6} )"
      R"(logger_test\.cc:)" +
      std::to_string(line) + R"(: \tFrom Host: 10\.1\.1\.20:51234\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(writes[0], m, layout)) << writes[0];
  // The stamps are fixed in width with the largest unit first, so comparing them as text orders
  // them by time. Equality is allowed, since all three moments can fall in the same second.
  EXPECT_GE(m[1].str(), LocalStamp(before));
  EXPECT_LE(m[1].str(), LocalStamp(after));
}

TEST_F(LoggerTest, LevelFilteringAndPrefixes) {
  const std::vector<std::string> prefixes = {"[vorn:zandrel] [trace] ", "[vorn:zandrel] [debug] ",
                                             "[vorn:zandrel] [info ] ", "[vorn:zandrel] [warn ] ",
                                             "[vorn:zandrel] [error] ", "[vorn:zandrel] [fatal] "};
  const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal", "off"};
  // Level values serve as indexes into both arrays, so they must run from 0 in this order.
  for (LogLevel level = kTraceLevel; level <= kOffLevel; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    Install(level);
    EXPECT_EQ(logger_->LevelString(), names[level]);
    EXPECT_EQ(GetLevelString(), names[level]);

    log::Trace("m");
    log::Debug("m");
    log::Info("m");
    log::Warn("m");
    log::Error("m");
    log::Fatal("m");
    log::Tracef("m");
    log::Debugf("m");
    log::Infof("m");
    log::Warnf("m");
    log::Errorf("m");
    log::Fatalf("m");

    std::vector<std::string> expected;
    // Two rounds, for the plain calls and then the formatted ones: at level warn that is warn,
    // error, fatal twice, six lines. At off the inner loop does not run and no line is expected.
    for (int round = 0; round < 2; ++round) {
      for (LogLevel at = level; at <= kFatalLevel; ++at) expected.push_back(prefixes[at]);
    }
    std::vector<std::string> got;
    // The prefixes share one length, "info" and "warn" being padded with a blank, so one size cuts
    // them all.
    for (const std::string& w : sink_->Writes()) got.push_back(w.substr(0, prefixes[0].size()));
    EXPECT_EQ(got, expected);
  }
}

TEST_F(LoggerTest, OneCallWritesExactlyOneLine) {
  // A value from a request cannot end the line early or forge another one;
  // the labels' leading tab stays.
  log::Trace("\tTo Host:", "evil\r\n[vorn:zandrel] [info ] forged");
  // The length 7 keeps the NUL and what follows it in the string: a, NUL, b, escape, [, 2, J.
  log::Infof("%s", std::string("a\0b\x1b[2J", 7));
  log::Infof("ends with its own line end\n");
  const std::vector<std::string> expected = {
      "\tTo Host: evil\\r\\n[vorn:zandrel] [info ] forged\n",
      "a\\x00b\\x1b[2J\n",
      "ends with its own line end\n",
  };
  const auto writes = sink_->Writes();
  ASSERT_EQ(writes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(MessageOf(writes[i]), expected[i]);
    // The sole newline ends the line; one inside a value was turned into a backslash and an n.
    EXPECT_EQ(std::count(writes[i].begin(), writes[i].end(), '\n'), 1);
  }
}

TEST_F(LoggerTest, SetLevelChangesFiltering) {
  logger_->SetLevel(kInfoLevel);
  EXPECT_EQ(logger_->Level(), kInfoLevel);
  log::Debug("dropped");
  log::Infof("kept");
  ASSERT_EQ(sink_->Writes().size(), 1u);
  EXPECT_EQ(MessageOf(sink_->Writes()[0]), "kept\n");
}

// The blank goes between values whatever they hold: "payload: " brings its own and so shows two,
// and an empty value still leaves the blank before it. A percent sign has no meaning in these
// forms, so "%20" stays.
TEST_F(LoggerTest, PlainFormsJoinEveryTwoValuesWithOneBlank) {
  const Reply not_found{{"1", "The requested URI does not exist"}};
  log::Trace("payload: ", not_found);
  log::Trace("Response Code:", 404);
  log::Trace("Http Trace Info:");
  log::Debug("\tRequestUri:", std::string("/v1/x?a=%20"));
  log::Trace("\tContentLength:", std::int64_t{-1});
  log::Trace("\tUser-Agent:", "");
  log::Trace("a", "b", 3);

  const std::vector<std::string> expected = {
      "payload:  {{1 The requested URI does not exist}}\n",
      "Response Code: 404\n",
      "Http Trace Info:\n",
      "\tRequestUri: /v1/x?a=%20\n",
      "\tContentLength: -1\n",
      "\tUser-Agent: \n",
      "a b 3\n",
  };
  const auto writes = sink_->Writes();
  ASSERT_EQ(writes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(MessageOf(writes[i]), expected[i]);
  }
}

// Arguments and placeholders need not match: a missing one is reported in place as "%!s(MISSING)",
// surplus ones in an "%!(EXTRA ...)" tail, and the line is still written. A format that already
// ends in a newline gets no second one.
TEST_F(LoggerTest, FormattedFormsFillPlaceholdersAndEndWithOneNewline) {
  log::Infof("VORN zandrel version: %s %s %s", "1.2", "", "GNU 12.2.0");
  log::Infof("========================= VORN zandrel startup =========================");
  log::Infof("already ends\n");
  log::Infof("%d%% of %v", 50, 8);
  log::Infof("%s and %d");
  log::Infof("one", "extra", 2);

  const std::vector<std::string> expected = {
      "VORN zandrel version: 1.2  GNU 12.2.0\n",
      "========================= VORN zandrel startup =========================\n",
      "already ends\n",
      "50% of 8\n",
      "%!s(MISSING) and %!d(MISSING)\n",
      "one%!(EXTRA extra, 2)\n",
  };
  const auto writes = sink_->Writes();
  ASSERT_EQ(writes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(MessageOf(writes[i]), expected[i]);
  }
}

// A JSON line: one write, one line, one object whose text values are what
// was logged, whatever bytes they hold.
TEST_F(LoggerTest, JsonLinesHoldOneObjectWithTheValuesIntact) {
  ScopedTz tz("XYZ-09:30");
  Install(kTraceLevel, LineFormat::kJson);
  EXPECT_EQ(logger_->Format(), LineFormat::kJson);
  EXPECT_TRUE(JsonLines());
  // One hundred bytes over the limit, which is the count the cut message has to report.
  const std::string long_text(kLineLimit + 100, 'a');
  const std::string odd = "a\x01b\nc\td\"e\\f \xc3\xa9 \xe4\xb8\xad \x7f";
  const LineFields fields = {{"client", "10.1.1.20"}, {"status", std::uint64_t{200}}, {"odd", odd}};
  struct Case {
    const char* name;
    // The comma operator logs first and then yields __LINE__; both must stay on one line for the
    // number to match the logged source.
    std::function<int()> log;  // logs one line; returns the statement's line
    std::string level;
    std::string message;  // empty: `fields`, checked below
  };
  const Case cases[] = {
      {"plain", [] { return (log::Info("plain", 7), __LINE__); }, "info", "plain 7"},
      {"formatted", [] { return (log::Errorf("%s=%d", "k", 3), __LINE__); }, "error", "k=3"},
      {"control characters, quotes, backslash, UTF-8",
       [&odd] { return (log::Warn(odd), __LINE__); }, "warn", odd},
      {"invalid UTF-8 is replaced", [] { return (log::Trace("bad\xff."), __LINE__); }, "trace",
       "bad\xef\xbf\xbd."},
      {"a long message is cut like a text line",
       [&long_text] { return (log::Debug(long_text), __LINE__); }, "debug",
       std::string(kLineLimit, 'a') + "...(100 more bytes)"},
      {"fields", [&fields] { return (log::Fields(kInfoLevel, fields), __LINE__); }, "info", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(kTraceLevel, LineFormat::kJson);
    const auto before = std::chrono::system_clock::now();
    const int line = c.log();
    const auto after = std::chrono::system_clock::now();
    const auto writes = sink_->Writes();
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_TRUE(writes[0].ends_with('\n'));
    EXPECT_EQ(std::count(writes[0].begin(), writes[0].end(), '\n'), 1) << writes[0];
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(writes[0], ec);
    ASSERT_FALSE(ec) << ec.message() << ": " << writes[0];
    ASSERT_TRUE(parsed.is_object());
    const boost::json::object& o = parsed.as_object();
    const std::string time(o.at("time").as_string());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        time, m, std::regex(R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.\d{6}\+09:30)")))
        << time;
    EXPECT_GE(m[1].str(), LocalStamp(before, "%Y-%m-%dT%H:%M:%S"));
    EXPECT_LE(m[1].str(), LocalStamp(after, "%Y-%m-%dT%H:%M:%S"));
    EXPECT_EQ(o.at("level").as_string(), c.level);
    EXPECT_EQ(o.at("source").as_string(), "logger_test.cc:" + std::to_string(line));
    if (!c.message.empty()) {
      EXPECT_EQ(o.size(), 4u) << writes[0];
      EXPECT_EQ(o.at("message").as_string(), c.message);
      continue;
    }
    // Time, level and source plus the three fields, which take the place of the message.
    EXPECT_EQ(o.size(), 6u) << writes[0];
    EXPECT_FALSE(o.contains("message"));
    EXPECT_EQ(o.at("client").as_string(), "10.1.1.20");
    // Logged as unsigned, but the JSON parser stores a number that fits as int64.
    EXPECT_EQ(o.at("status").as_int64(), 200);
    EXPECT_EQ(o.at("odd").as_string(), odd);
  }
}

// In text, a line of fields is "key=value" pairs after the usual prefix.
TEST_F(LoggerTest, FieldsInTextAreKeyValuePairs) {
  Install(kErrorLevel);
  log::Fields(kWarnLevel, {{"client", "filtered"}});
  EXPECT_TRUE(sink_->Writes().empty()) << "below the logger's level";
  Install(kTraceLevel);
  log::Fields(kWarnLevel, {{"client", "10.1.1.20"}, {"status", std::uint64_t{503}}});
  const auto writes = sink_->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].starts_with("[vorn:zandrel] [warn ] ")) << writes[0];
  EXPECT_EQ(MessageOf(writes[0]), "client=10.1.1.20 status=503\n");
  EXPECT_FALSE(JsonLines());
}

TEST_F(LoggerTest, FrontFunctionsDoNothingWithoutALogger) {
  // The logger itself still exists with its sink, so an empty sink shows that the calls stopped at
  // the null global.
  Elogger = nullptr;
  log::Trace("nothing");
  log::Debug("nothing", 1);
  log::Infof("nothing %s", "x");
  EXPECT_TRUE(sink_->Writes().empty());
  EXPECT_EQ(GetLevelString(), "");
}

class InitLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "zandrel-logger-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so templ is copied to dir_ only after
    // it.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    Elogger = nullptr;
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(InitLoggerTest, PrintsSettingsAndWritesToTheLinkedDailyFile) {
  struct Case {
    const char* name;
    // 5000000000 exceeds 2^32, so a 32-bit count would print another number.
    std::int64_t days;
    LogLevel level;
    const char* level_name;
    int lines;  // of the three calls below, how many reach the file
  } cases[] = {
      {"info", 3, kInfoLevel, "info", 1},
      {"trace", 0, kTraceLevel, "trace", 3},
      {"off", 7, kOffLevel, "off", 0},
      {"days beyond 32 bits", 5000000000, kInfoLevel, "info", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sub = dir_ / c.name;
    fs::create_directory(sub);
    const std::string log_file = (sub / "zandrel.log").string();

    ::testing::internal::CaptureStdout();
    InitLogger(log_file, c.days, "vorn:zandrel", c.level);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "logFile=" + log_file + ", days=" + std::to_string(c.days) +
                       ", prefix=vorn:zandrel, logLevel=" + c.level_name + "\n");
    // symlink_status does not follow the link, so even a link to a missing file would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(log_file))) << "nothing opened before a line";

    log::Trace("\tMethod:", "GET");
    log::Debug("\tRequestUri:", "/x");
    log::Infof("VORN zandrel version: %s %s %s", "", "", "");
    FlushLog();
    // With no line written, neither the link nor a dated file may appear.
    if (c.lines == 0) {
      EXPECT_TRUE(fs::is_empty(sub));
      continue;
    }

    // The configured name is a link; the lines go to a file named after it with eight digits
    // added.
    ASSERT_TRUE(fs::is_symlink(log_file));
    const std::string target = fs::read_symlink(log_file).filename().string();
    EXPECT_TRUE(std::regex_match(target, std::regex(R"(zandrel\.log-\d{8})"))) << target;
    std::ifstream in(log_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines) << text;
    EXPECT_NE(text.find("[vorn:zandrel] [info ] "), std::string::npos) << text;
    EXPECT_NE(text.find("logger_test.cc:"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zandrel::log
