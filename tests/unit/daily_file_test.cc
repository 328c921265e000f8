/*
 * Drives DailyFile against real files in a fresh temporary directory and checks file names,
 * contents, the symbolic link, open descriptors and what a purge leaves behind. MakeFile gives the
 * writer a clock that reads now_, so a test moves to another day by assigning a value instead of
 * waiting. Dates in file names are local, which is why the time zone is fixed through ScopedTz. A
 * purge may still be running when Write returns, so WaitForPurge has to come before a directory
 * listing is compared.
 */
#include "log/daily_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "support/scoped_tz.h"

namespace zandrel::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// sys_days counts in UTC whatever TZ says, so a test can name a moment in UTC and check the local
// date it falls on.
system_clock::time_point Utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

using test::ScopedTz;

// A file that cannot be opened reads as empty, so a missing file shows up as a mismatch in the
// comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Touch(const fs::path& path, system_clock::time_point mtime = system_clock::now()) {
  // The unnamed stream is closed at the end of this statement. It must be closed before utimes
  // runs, or flushing the text later would set the modification time back to the real one.
  std::ofstream(path) << "old\n";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch());
  const timeval times[2] = {{static_cast<time_t>(secs.count()), 0},
                            {static_cast<time_t>(secs.count()), 0}};
  // A failed ASSERT returns from this function only; the calling test carries on, marked as
  // failed.
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// Descriptors of this process that refer to `path`.
int OpenDescriptorsTo(const fs::path& path) {
  // The links under /proc/self/fd show resolved paths, so a symbolic link in the temporary
  // directory's path must be resolved here too. The weak form also accepts a file that does not
  // exist.
  const fs::path wanted = fs::weakly_canonical(path);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // An entry whose link cannot be read is skipped, since a descriptor may be closed between
    // being listed and being read.
    if (!ec && target == wanted) ++count;
  }
  return count;
}

// Links are listed under their own name without being followed, so a dangling link still counts.
std::set<std::string> NamesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Gives each test its own directory, time zone and clock. A writer made in a test body is
// destroyed before TearDown removes the directory.
class DailyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "zandrel-daily-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so templ holds the real path only after
    // this call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    log_file_ = (dir_ / "zandrel.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A writer whose clock reads `now_`.
  std::unique_ptr<DailyFile> MakeFile(int days) {
    // The lambda holds a pointer to the fixture and reads now_ afresh on each call, so later
    // assignments take effect at once; the writer must not outlive the test.
    return std::make_unique<DailyFile>(log_file_, days, [this] { return now_.load(); });
  }
  fs::path Dated(const std::string& date) const { return dir_ / ("zandrel.log-" + date); }

  ScopedTz tz_{"ABC+05"};  // local time is UTC-5: 2024-05-05 07:00 local below
  fs::path dir_;
  std::string log_file_;
  // Atomic, so that a clock read on another thread cannot race with an assignment in the test.
  std::atomic<system_clock::time_point> now_{Utc(2024, 5, 5, 12)};
};

TEST(PurgeGlobTest, ConversionsBecomeOneWildcardAndLiteralsStayLiteral) {
  // Neighbouring conversions merge, so %Y%m%d gives one "*", while the dash in %Y-%m keeps two
  // apart. %% and %+ become wildcards as well. The characters *, ?, [ and the backslash are
  // escaped, but ] is not, as it means nothing without an open bracket. "%-d" and a final % are no
  // conversions here and stay as they are.
  struct Case {
    const char* name;
    const char* pattern;
    const char* glob;
  } cases[] = {
      {"date", "./log/zandrel.log-%Y%m%d", "./log/zandrel.log-*"},
      {"separated", "x%Y-%m", "x*-*"},
      {"plus and percent", "a%%b%+c", "a*b*c"},
      {"glob characters escaped", "we*ird[1]?\\-%d", "we\\*ird\\[1]\\?\\\\-*"},
      {"percent without conversion", "p%-d 100%", "p%-d 100%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PurgeGlob(c.pattern), c.glob);
  }
}

// The file's date is the local date, on the same clock as the lines' stamps:
// far east and west of UTC alike, a line stamped with a date goes into the
// file of that date.
TEST(DailyFileNameTest, NamedByTheLocalDate) {
  // POSIX TZ strings count westward: ABC+05 is five hours behind UTC and LINT-14 fourteen ahead.
  // So 04:59:59 UTC on 7 May is 23:59:59 on 6 May in the west, and 10:00 UTC on 16 December is
  // already midnight of the 17th in the east.
  struct Case {
    const char* name;
    const char* tz;
    system_clock::time_point now;
    const char* suffix;
  } cases[] = {
      {"west of UTC, local midday", "ABC+05", Utc(2024, 5, 6, 17), "-20240506"},
      {"west of UTC, last second of the local day", "ABC+05", Utc(2024, 5, 7, 4, 59, 59),
       "-20240506"},
      {"west of UTC, local midnight", "ABC+05", Utc(2024, 5, 7, 5), "-20240507"},
      {"UTC+14, last second of the local day", "LINT-14", Utc(2026, 12, 16, 9, 59, 59),
       "-20261216"},
      {"UTC+14, local midnight, still the 16th in UTC", "LINT-14", Utc(2026, 12, 16, 10),
       "-20261217"},
      {"UTC+14, year change", "LINT-14", Utc(2024, 12, 31, 10, 0, 1), "-20250101"},
      {"UTC", "UTC0", Utc(2024, 2, 29, 18), "-20240229"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so each case computes its name under its own zone.
    ScopedTz tz(c.tz);
    DailyFile file("/var/log/zandrel.log", 3);
    EXPECT_EQ(file.FileNameAt(c.now), std::string("/var/log/zandrel.log") + c.suffix);
  }
}

TEST_F(DailyFileTest, RotatesAcrossADayWithTheInjectedClock) {
  auto file = MakeFile(7);
  ASSERT_EQ(file->Write("one\n").error, 0);
  EXPECT_EQ(ReadFile(Dated("20240505")), "one\n");
  // The link holds a bare file name, not a full path, so it stays valid if the directory is moved.
  EXPECT_EQ(fs::read_symlink(log_file_).string(), "zandrel.log-20240505");
  EXPECT_EQ(OpenDescriptorsTo(Dated("20240505")), 1);

  now_ = Utc(2024, 5, 6, 4, 59, 59);  // the last second of 5 May, local time
  ASSERT_EQ(file->Write("two\n").error, 0);
  now_ = Utc(2024, 5, 6, 5);  // local midnight: a new file
  ASSERT_EQ(file->Write("three\n").error, 0);
  ASSERT_EQ(file->Write("four\n").error, 0);

  EXPECT_EQ(ReadFile(Dated("20240505")), "one\ntwo\n");
  EXPECT_EQ(ReadFile(Dated("20240506")), "three\nfour\n");
  EXPECT_EQ(fs::read_symlink(log_file_).string(), "zandrel.log-20240506");
  // Reads through the link, which must lead to the new day's file.
  EXPECT_EQ(ReadFile(log_file_), "three\nfour\n");
  EXPECT_EQ(OpenDescriptorsTo(Dated("20240505")), 0) << "the previous day's file stays open";
  EXPECT_EQ(OpenDescriptorsTo(Dated("20240506")), 1);
  // Seven files may stay and only two exist, so the purge must remove nothing.
  file->WaitForPurge();
  EXPECT_EQ(NamesIn(dir_),
            (std::set<std::string>{"zandrel.log", "zandrel.log-20240505", "zandrel.log-20240506"}))
      << "no lock or temporary link left behind";
}

TEST_F(DailyFileTest, PurgeByCountKeepsTheNewestDatedFiles) {
  struct Case {
    // Five old files plus the one just written make six, and the new file counts towards the
    // limit: with 3, the files of 3, 4 and 5 May stay.
    const char* name;
    int days;
    std::set<std::string> dated_left;
    int days_later = 0;  // given to SetDays before the first write, when set
  } cases[] = {
      {"three kept", 3, {"20240503", "20240504", "20240505"}},
      {"count equals files",
       6,
       {"20240430", "20240501", "20240502", "20240503", "20240504", "20240505"}},
      {"only the new one", 1, {"20240505"}},
      {"six, then two", 6, {"20240504", "20240505"}, 2},
      {"one, then seven",
       1,
       {"20240430", "20240501", "20240502", "20240503", "20240504", "20240505"},
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, otherwise files kept by the previous one would be
    // counted.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // The files are created moments apart, so the date in the name, not the modification time,
    // tells old from new.
    for (const char* date : {"20240430", "20240501", "20240502", "20240503", "20240504"}) {
      Touch(Dated(date));
    }
    // Neither a symbolic link nor a lock file counts or is removed.
    fs::create_symlink("zandrel.log-20240430", dir_ / "zandrel.log-zz-alias");
    // Its date is the oldest, so it would be the first to go if it were taken for a log. The alias
    // above sorts after the digits and would use up one of the kept places.
    Touch(dir_ / "zandrel.log-20240401_lock");

    auto file = MakeFile(c.days);
    // The new count must already apply to the purge that the first write sets off, whether it is
    // lower or higher than the one given at construction.
    if (c.days_later != 0) file->SetDays(c.days_later);
    ASSERT_EQ(file->Write("new\n").error, 0);
    file->WaitForPurge();

    std::set<std::string> expected{"zandrel.log", "zandrel.log-zz-alias",
                                   "zandrel.log-20240401_lock"};
    for (const std::string& date : c.dated_left) expected.insert("zandrel.log-" + date);
    EXPECT_EQ(NamesIn(dir_), expected);
  }
}

TEST_F(DailyFileTest, PurgeByAgeRemovesFilesSevenDaysOldOrOlder) {
  // A count of zero or below selects removal by age instead of by number.
  for (int days : {0, -2}) {
    SCOPED_TRACE("days " + std::to_string(days));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const auto now = now_.load();
    // The limit is inclusive: exactly seven days old goes, one second younger stays. All four
    // names carry dates at least 31 days before 5 May, so the two survivors show that age comes
    // from the modification time and not from the name.
    Touch(Dated("20240401"), now - std::chrono::days(8));
    Touch(Dated("20240402"), now - std::chrono::days(7));
    Touch(Dated("20240403"), now - std::chrono::days(7) + 1s);
    Touch(Dated("20240404"), now - std::chrono::days(1));

    auto file = MakeFile(days);
    ASSERT_EQ(file->Write("new\n").error, 0);
    file->WaitForPurge();

    EXPECT_EQ(NamesIn(dir_),
              (std::set<std::string>{"zandrel.log", "zandrel.log-20240403", "zandrel.log-20240404",
                                     "zandrel.log-20240505"}));
  }
}

TEST_F(DailyFileTest, FailedRotationStillWritesAndSkipsThePurge) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> setup;
    const char* error_part;
    const char* must_remain;  // what the failed rotation must leave alone
  } cases[] = {
      {"lock file of another rotation present",
       [](const fs::path& dir) { Touch(dir / "zandrel.log-20240505_lock"); }, "lock file",
       "zandrel.log-20240505_lock"},
      {"link name is a directory",
       [](const fs::path& dir) {
         // A rename cannot put a link in place of a directory, so the rotation fails at its last
         // step; the file inside shows that the directory was not cleared to make room.
         fs::create_directory(dir / "zandrel.log");
         Touch(dir / "zandrel.log" / "keep");
       },
       "cannot rename", "zandrel.log/keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // With a count of 1 a purge would remove this file, so finding it afterwards shows that none
    // ran.
    Touch(Dated("20240401"));
    c.setup(dir_);

    auto file = MakeFile(1);
    ::testing::internal::CaptureStderr();
    const WriteResult result = file->Write("kept\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Lets a purge that was started by mistake finish, so the checks below cannot pass merely by
    // being early.
    file->WaitForPurge();

    // The line itself is written in full; the failed rotation is reported on standard error and
    // not through the result.
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(ReadFile(Dated("20240505")), "kept\n");
    EXPECT_THAT(err, ::testing::StartsWith("failed to rotate: "));
    EXPECT_THAT(err, ::testing::HasSubstr(c.error_part));
    EXPECT_THAT(err, ::testing::EndsWith("\n"));
    EXPECT_TRUE(fs::exists(Dated("20240401"))) << "purge ran after a failed rotation";
    EXPECT_TRUE(fs::exists(dir_ / c.must_remain));
    EXPECT_FALSE(fs::is_symlink(log_file_));
    // The temporary link used for the swap must not stay behind either.
    EXPECT_FALSE(fs::exists(Dated("20240505_symlink")));
  }
}

TEST_F(DailyFileTest, MissingDirectoryLosesLinesSilently) {
  const fs::path missing = dir_ / "missing";
  auto file = std::make_shared<DailyFile>((missing / "zandrel.log").string(), 3,
                                          [this] { return now_.load(); });
  // The logger writes through the same DailyFile, so its path is checked for silence as well as a
  // direct Write.
  auto logger = NewKivLogger3(file, "p", kLineLayout, kTraceLevel);

  ::testing::internal::CaptureStderr();
  const WriteResult result = file->Write("lost\n");
  logger->Trace({"also lost"}, std::source_location::current());
  // Moves to another day, so an attempt to open a file under a new date must be just as quiet.
  now_ = Utc(2024, 5, 8);
  const WriteResult later = file->Write("lost too\n");
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(result.count, 0u);
  EXPECT_EQ(result.error, ENOENT);
  EXPECT_EQ(later.error, ENOENT);
  EXPECT_EQ(err, "") << "a missing directory is not reported";
  EXPECT_FALSE(fs::exists(missing)) << "the directory must not be created";
}

TEST_F(DailyFileTest, ConcurrentWritersAcrossARotationKeepEveryLineWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 400;
  // 4 threads of 400 lines make 1600 writes, 800 for each day.
  constexpr int kFirstDayWrites = kThreads * kLinesEach / 2;
  // The clock is read under the writer's lock, once per write: the first half
  // of the writes fall on one day, the rest on the next.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // fetch_add returns the count before adding, so calls 0 to 799 fall on 5 May and the rest on 6
  // May. The lambda shares ownership of the counter, which therefore lives as long as the writer.
  auto file = std::make_shared<DailyFile>(log_file_, 7, [calls] {
    return calls->fetch_add(1) < kFirstDayWrites ? Utc(2024, 5, 5, 12) : Utc(2024, 5, 6, 12);
  });
  auto logger = NewKivLogger3(file, "vorn:zandrel", kLineLayout, kTraceLevel);
  // Long lines make it more likely that two writes which are not kept apart show up as a torn
  // line.
  const std::string padding(300, 'x');

  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    // w is copied because the loop changes it while the thread runs; the other variables may be
    // references, as the threads are joined before they go away.
    workers.emplace_back([&, w] {
      for (int i = 0; i < kLinesEach; ++i) {
        logger->Trace({"worker", std::to_string(w), "line", std::to_string(i), padding},
                      std::source_location::current());
      }
    });
  }
  for (std::thread& t : workers) t.join();
  file->WaitForPurge();

  // regex_match has to cover the whole line, so one that is cut short, merged with another or
  // missing part of its 300 x's fails.
  const std::regex whole(R"(\[vorn:zandrel\] \[trace\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )"
                         R"(daily_file_test\.cc:\d+: worker (\d+) line (\d+) x{300})");
  std::set<std::pair<int, int>> seen;
  for (const char* date : {"20240505", "20240506"}) {
    SCOPED_TRACE(date);
    std::istringstream lines(ReadFile(Dated(date)));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 120);
      // emplace reports false when the pair of worker and line number was already seen, in this
      // file or the other day's.
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << "duplicate line";
    }
    // Exact only because the clock is read once per write; a second read would move the change of
    // day.
    EXPECT_EQ(count, kFirstDayWrites);
  }
  // Together with the check for duplicates, 1600 distinct pairs mean that no line was lost around
  // the rotation.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
}

}  // namespace
}  // namespace zandrel::log
