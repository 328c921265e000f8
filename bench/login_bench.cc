// The cost of checking platform credentials: a known name and an unknown one
// must cost the same hash work, so their times show no difference.
//   ./build/bench/zandrel_bench --benchmark_filter=BM_Verify
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <string>
#include <vector>

#include "function/login.h"

namespace zandrel {
namespace {

// Two configured accounts with SHA-512 hashes of the default cost.
const std::vector<config::AuthAccount>& Accounts() {
  static const std::vector<config::AuthAccount> accounts = [] {
    std::vector<config::AuthAccount> out;
    for (const char* name : {"platform", "platform-2"}) {
      const char* salt = crypt_gensalt("$6$", 0, nullptr, 0);
      crypt_data data{};
      out.push_back({name, crypt_r("the-password", salt, &data)});
    }
    return out;
  }();
  return accounts;
}

void BM_VerifyKnownName(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(function::VerifyAgainst(Accounts(), "platform-2", "wrong-password"));
  }
}
BENCHMARK(BM_VerifyKnownName);

void BM_VerifyUnknownName(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(function::VerifyAgainst(Accounts(), "nobody", "wrong-password"));
  }
}
BENCHMARK(BM_VerifyUnknownName);

}  // namespace
}  // namespace zandrel
