// The login throttle under a spray of failed logins from ever new addresses:
// the time of one failure once the table is full (each one drops the oldest
// address), and the heap the full table holds.
//   ./build/bench/zandrel_bench --benchmark_filter=BM_Throttle
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "security/throttle.h"

namespace zandrel {
namespace {

std::string Address(std::uint32_t n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

void BM_ThrottleSprayAtCap(benchmark::State& state) {
  const std::size_t before = mallinfo2().uordblks;
  security::LoginThrottle throttle({10, std::chrono::seconds(60), security::kThrottleMaxAddresses});
  std::uint32_t n = 0;
  for (; n < security::kThrottleMaxAddresses; ++n) throttle.Failed(Address(n));
  state.counters["table_MiB"] =
      static_cast<double>(mallinfo2().uordblks - before) / (1024.0 * 1024.0);
  for (auto _ : state) {
    const std::string address = Address(n++);
    benchmark::DoNotOptimize(throttle.Admit(address));
    throttle.Failed(address);
  }
  state.counters["addresses"] = static_cast<double>(throttle.Size());
}
BENCHMARK(BM_ThrottleSprayAtCap)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace zandrel
