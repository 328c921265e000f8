#include "platform/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zandrel::metrics {
namespace {

// The fields of /proc/self/stat that the series need.
struct SelfStat {
  double cpu_seconds = 0;  // user + system time
  double start_ticks = 0;  // start, in clock ticks after boot
  double rss_bytes = 0;    // resident set
  bool read = false;
};

SelfStat ReadSelfStat() {
  SelfStat out;
  FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return out;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name, in parentheses, may hold blanks: count fields after
  // its last ')'. Field 3 (the state) follows it.
  const std::string text(buf, n);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return out;
  const char* p = text.c_str() + close + 1;
  double field[64] = {};
  int number = 3;
  while (*p != '\0' && number < 64) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    field[number] = std::strtod(p, &end);
    if (end == p) {  // the state letter
      while (*p != ' ' && *p != '\0') ++p;
    } else {
      p = end;
    }
    ++number;
  }
  if (number <= 24) return out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  out.cpu_seconds = (field[14] + field[15]) / ticks;
  out.start_ticks = field[22];
  out.rss_bytes = field[24] * static_cast<double>(sysconf(_SC_PAGESIZE));
  out.read = true;
  return out;
}

// Seconds since the epoch at which the process started: now, less the time
// since boot, plus the start's time after boot.
double StartTime() {
  const SelfStat s = ReadSelfStat();
  timespec real{}, boot{};
  if (!s.read || clock_gettime(CLOCK_REALTIME, &real) != 0 ||
      clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return static_cast<double>(std::time(nullptr));
  }
  const auto seconds = [](const timespec& t) { return t.tv_sec + t.tv_nsec / 1e9; };
  return seconds(real) - seconds(boot) + s.start_ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

void AddProcessMetrics(Registry& registry) {
  const double started = StartTime();  // fixed for the life of the process
  registry.AddGaugeCallback("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.",
                            [started] { return started; });
  registry.AddCounterCallback("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              [] { return ReadSelfStat().cpu_seconds; });
  registry.AddGaugeCallback("process_resident_memory_bytes", "Resident memory size in bytes.",
                            [] { return ReadSelfStat().rss_bytes; });
  registry.AddGaugeCallback("process_open_fds", "Number of open file descriptors.",
                            OpenDescriptors);
  registry.AddGaugeCallback("process_max_fds", "Maximum number of open file descriptors.", [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0.0;
    return static_cast<double>(limit.rlim_cur);
  });
}

}  // namespace zandrel::metrics
