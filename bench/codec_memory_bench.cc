// Peak memory of reading large JSON bodies into records. Each reading runs in
// a child process of its own, so one reading's high-water mark cannot hide
// another's: the child builds the body, notes its peak RSS (ru_maxrss, which
// then holds the body), reads, and notes the peak again. Counters:
// peak_growth_MiB, the peak RSS over the body's own size, also per body byte;
// kept_MiB, the heap that the records read still hold (mallinfo2), so the rest
// of the growth is what reading needed on the way. The time shown is the
// child's reading time.
//   ./build/bench/zandrel_bench --benchmark_filter=BM_ReadLarge
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/codec.h"
#include "platform/record.h"

namespace zandrel {
namespace {

constexpr std::size_t kBodyBytes = 32u << 20;

// One account as the platform sends it in a bulk body.
struct BulkAccount {
  std::optional<std::string> Accid, Name, Email, Phone, Mobile, EmpNo, IdCardNum, Status, Password;
  static constexpr auto Fields() {
    using record::F;
    return std::tuple{F("Accid", "accid", "", &BulkAccount::Accid),
                      F("Name", "name", "", &BulkAccount::Name),
                      F("Email", "email", "", &BulkAccount::Email),
                      F("Phone", "phone", "", &BulkAccount::Phone),
                      F("Mobile", "mobile", "", &BulkAccount::Mobile),
                      F("EmpNo", "empNo", "", &BulkAccount::EmpNo),
                      F("IdCardNum", "idCardNum", "", &BulkAccount::IdCardNum),
                      F("Status", "status", "", &BulkAccount::Status),
                      F("Password", "password", "", &BulkAccount::Password)};
  }
};

struct BulkAccounts {
  std::vector<BulkAccount> Accounts;
  static constexpr auto Fields() {
    return std::tuple{record::F("Accounts", "accounts", "", &BulkAccounts::Accounts)};
  }
};

// A login-sized record: the large value below arrives under a key it lacks.
struct Small {
  std::optional<std::string> UserName;
  static constexpr auto Fields() {
    return std::tuple{record::F("UserName", "userName", "", &Small::UserName)};
  }
};

std::string AccountsBody(std::size_t bytes) {
  std::string body;
  body.reserve(bytes + 512);
  body += R"({"accounts":[)";
  char buf[512];
  for (int i = 1; body.size() < bytes; ++i) {
    const int n = std::snprintf(
        buf, sizeof buf,
        R"(%s{"accid":"u%06d","name":"Account holder %d","email":"user%06d@example.invalid",)"
        R"("phone":"010-555%05d","mobile":"138%08d","empNo":"E%07d","idCardNum":"11010119900101%04d",)"
        R"("status":"1","password":"pw-%08d-secret"})",
        i == 1 ? "" : ",", i, i, i, i % 100000, i, i, i % 10000, i);
    body.append(buf, static_cast<std::size_t>(n));
  }
  body += "]}";
  return body;
}

// "[0,0,...,0]" of about `bytes` bytes.
std::string ZerosBody(std::size_t bytes) {
  std::string body;
  body.reserve(bytes + 2);
  body += "[0";
  while (body.size() + 2 < bytes) body += ",0";
  body += ']';
  return body;
}

std::string UnknownKeyBody(std::size_t bytes) {
  return R"({"userName":"u","x":)" + ZerosBody(bytes) + "}";
}

std::size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

long PeakKib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Measure {
  std::size_t body_bytes = 0;
  long before_kib = 0, after_kib = 0;
  long long kept_bytes = 0;  // signed: a refused reading may free more than it keeps
  double seconds = 0;
  bool ok = false, done = false;
};

template <class R>
Measure MeasureInChild(std::string (*make)(std::size_t)) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    Measure m;
    const std::string body = make(kBodyBytes);
    m.body_bytes = body.size();
    m.before_kib = PeakKib();
    const std::size_t heap_before = HeapInUse();
    const auto t0 = std::chrono::steady_clock::now();
    {
      auto out = json::Read<R>(body);  // the record stays held while measured
      m.ok = out.Ok();
      benchmark::DoNotOptimize(out);
      m.after_kib = PeakKib();
      m.kept_bytes = static_cast<long long>(HeapInUse()) - static_cast<long long>(heap_before);
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.done = true;
    const bool sent = write(fds[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  Measure m;
  if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return m;
}

template <class R>
void ReadLarge(benchmark::State& state, std::string (*make)(std::size_t), bool want_ok) {
  Measure m;
  for (auto _ : state) {
    m = MeasureInChild<R>(make);
    state.SetIterationTime(m.seconds);
  }
  if (!m.done) {
    state.SkipWithError("the measuring child gave no result");
    return;
  }
  if (m.ok != want_ok) {
    state.SkipWithError(want_ok ? "the body was refused" : "the body was read");
    return;
  }
  const double mib = 1024.0 * 1024.0;
  const double growth = static_cast<double>(m.after_kib - m.before_kib) * 1024.0;
  state.counters["body_MiB"] = static_cast<double>(m.body_bytes) / mib;
  state.counters["peak_growth_MiB"] = growth / mib;
  state.counters["growth_per_body_byte"] = growth / static_cast<double>(m.body_bytes);
  state.counters["kept_MiB"] = static_cast<double>(m.kept_bytes) / mib;
}

void BM_ReadLargeAccounts(benchmark::State& state) {
  ReadLarge<BulkAccounts>(state, AccountsBody, true);
}
void BM_ReadLargeUnknownKey(benchmark::State& state) {
  ReadLarge<Small>(state, UnknownKeyBody, true);
}
void BM_ReadLargeArrayIntoRecord(benchmark::State& state) {
  ReadLarge<Small>(state, ZerosBody, false);
}

BENCHMARK(BM_ReadLargeAccounts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLargeUnknownKey)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLargeArrayIntoRecord)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zandrel
