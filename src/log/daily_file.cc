#include "log/daily_file.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "log/console.h"

namespace zandrel::log {
namespace {

using std::chrono::system_clock;

constexpr auto kMaxAge = std::chrono::days(7);  // the age limit when no file count is set
constexpr std::string_view kLockSuffix = "_lock";
constexpr std::string_view kLinkSuffix = "_symlink";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void ReportRotateFailure(const std::string& what, int error) {
  PrintErrLine("failed to rotate: " + what + ": " +
               std::error_code(error, std::generic_category()).message());
}

WriteResult WriteAll(int fd, std::string_view data) {
  WriteResult result;
  while (result.count < data.size()) {
    const ssize_t n = ::write(fd, data.data() + result.count, data.size() - result.count);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      break;
    }
    result.count += static_cast<std::size_t>(n);
  }
  return result;
}

// The names matching a glob pattern, in byte-wise lexical order.
std::vector<std::string> GlobSorted(const std::string& pattern) {
  struct Matches {
    glob_t g{};
    ~Matches() { ::globfree(&g); }
  } matches;
  std::vector<std::string> names;
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches.g) == 0) {
    names.assign(matches.g.gl_pathv, matches.g.gl_pathv + matches.g.gl_pathc);
  }
  std::sort(names.begin(), names.end());
  return names;
}

system_clock::time_point ModificationTime(const struct stat& st) {
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

// What the link should contain so that it resolves to `file`: the bare file
// name when both sit in the same directory, otherwise the absolute path.
std::string LinkTarget(const std::string& file, const std::string& link) {
  namespace fs = std::filesystem;
  const fs::path file_path(file);
  if (file_path.parent_path() == fs::path(link).parent_path()) {
    return file_path.filename().string();
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(file_path, ec);
  return ec ? file : absolute.string();
}

}  // namespace

std::string PurgeGlob(std::string_view pattern) {
  std::string glob;
  bool after_wildcard = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (IsAsciiLetter(next) || next == '+' || next == '%') {
        if (!after_wildcard) glob += '*';
        after_wildcard = true;
        ++i;
        continue;
      }
    }
    after_wildcard = false;
    if (c == '*' || c == '?' || c == '[' || c == '\\') glob += '\\';
    glob += c;
  }
  return glob;
}

std::string MakeLogDirectory(const std::string& logFile) {
  const std::filesystem::path dir = std::filesystem::path(logFile).parent_path();
  if (dir.empty()) return "";  // the working directory
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0750) == 0 || errno == EEXIST) continue;
    return "cannot create the log directory " + made.string() + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "the log directory " + dir.string() + " is not a directory";
  }
  return "";
}

DailyFile::Fd& DailyFile::Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DailyFile::Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

DailyFile::DailyFile(const std::string& logFile, std::int64_t days, Clock clock)
    : pattern_(logFile + "-%Y%m%d"),
      link_name_(logFile),
      max_count_(days > 0 ? days : 0),
      clock_(clock ? std::move(clock) : Clock(&system_clock::now)) {}

DailyFile::~DailyFile() = default;  // purge_ joins first, then file_ closes

std::string DailyFile::FileNameAt(system_clock::time_point now) const {
  // The local date: a new file begins at local midnight, on the clock of the
  // lines' own stamps, so a file holds exactly the lines stamped with its date.
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string name(pattern_.size() + 64, '\0');
  for (;;) {
    const std::size_t n = std::strftime(name.data(), name.size(), pattern_.c_str(), &local);
    // The pattern always yields text, so 0 means the buffer was too small.
    if (n > 0 || name.size() > 64 * 1024) {
      name.resize(n);
      return name;
    }
    name.resize(name.size() * 2);
  }
}

WriteResult DailyFile::Write(std::string_view data) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // The name is made again once a second at most.
  const std::time_t second = system_clock::to_time_t(now);
  if (file_.valid() && second == named_second_) return WriteAll(file_.get(), data);
  std::string name = FileNameAt(now);
  named_second_ = second;
  if (!file_.valid() || name != current_name_) {
    // Not readable by others: the log holds client addresses and request
    // details of the platform.
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return WriteResult{0, errno};  // the line is lost; the next write tries again
    Fd fresh(fd);
    Rotate(name, now);
    file_ = std::move(fresh);  // closes the previous day's file
    current_name_ = std::move(name);
  }
  return WriteAll(file_.get(), data);
}

void DailyFile::Rotate(const std::string& new_name, system_clock::time_point now) {
  // The lock file keeps two writers of the same files (two processes, say)
  // from rotating at once; a present one means another rotation owns the day.
  struct HeldLock {
    std::string name;
    Fd fd;
    ~HeldLock() { ::unlink(name.c_str()); }
  };
  const std::string lock_name = new_name + std::string(kLockSuffix);
  const int lock_fd = ::open(lock_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (lock_fd < 0) {
    ReportRotateFailure("cannot create lock file " + lock_name, errno);
    return;
  }
  const HeldLock held{lock_name, Fd(lock_fd)};
  if (!link_name_.empty() && !ReplaceLink(new_name)) return;
  std::vector<std::string> victims = PurgeVictims(now);
  if (victims.empty()) return;
  // Assigning joins the previous purge, which has long finished in practice.
  purge_ = std::jthread([victims = std::move(victims)] {
    for (const std::string& victim : victims) std::remove(victim.c_str());  // errors ignored
  });
}

bool DailyFile::ReplaceLink(const std::string& new_name) {
  const std::string temporary = new_name + std::string(kLinkSuffix);
  const std::string target = LinkTarget(new_name, link_name_);
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    ReportRotateFailure("cannot create link " + temporary, errno);
    return false;
  }
  if (::rename(temporary.c_str(), link_name_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    ReportRotateFailure("cannot rename " + temporary + " to " + link_name_, error);
    return false;
  }
  return true;
}

std::vector<std::string> DailyFile::PurgeVictims(system_clock::time_point now) const {
  struct Candidate {
    std::string name;
    struct stat st;
  };
  const std::int64_t max_count = max_count_.load();
  std::vector<Candidate> candidates;
  for (std::string& name : GlobSorted(PurgeGlob(pattern_))) {
    if (EndsWith(name, kLockSuffix) || EndsWith(name, kLinkSuffix)) continue;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) continue;
    if (max_count > 0 && S_ISLNK(st.st_mode)) continue;
    candidates.push_back(Candidate{std::move(name), st});
  }

  std::vector<std::string> victims;
  if (max_count > 0) {
    const auto count = static_cast<std::size_t>(max_count);
    if (candidates.size() <= count) return victims;
    for (std::size_t i = 0; i + count < candidates.size(); ++i) {
      victims.push_back(std::move(candidates[i].name));
    }
    return victims;
  }
  const auto cutoff = now - kMaxAge;
  for (Candidate& c : candidates) {
    if (ModificationTime(c.st) <= cutoff) victims.push_back(std::move(c.name));
  }
  return victims;
}

void DailyFile::WaitForPurge() {
  std::jthread finished;
  {
    std::lock_guard lock(mutex_);
    finished = std::move(purge_);
  }
  // `finished` joins here, outside the lock.
}

}  // namespace zandrel::log
