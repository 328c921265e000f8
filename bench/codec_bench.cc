// The JSON codec on the bulk account routes' bodies: 1,000 accounts read from
// a request body and written into a list reply.
#include <benchmark/benchmark.h>

#include <string>

#include "function/user.h"
#include "platform/json/codec.h"

namespace zandrel {
namespace {

// Both benchmarks take their data from here, so reading and writing cover the same records; values
// depend only on the index, which keeps runs comparable.
function::MutiAccount Accounts(int n) {
  function::MutiAccount body;
  for (int i = 0; i < n; ++i) {
    function::Response a;
    a.Account_id = "ba-" + std::to_string(i);
    a.Name = "name-" + std::to_string(i);
    a.Email = "ba-" + std::to_string(i) + "@example.com";
    // Adding to 10000000 keeps the number at eleven digits: index 0 gives 13810000000 and index
    // 999 gives 13810000999.
    a.Mobile = "138" + std::to_string(10000000 + i);
    a.Description = "bench account";
    a.Organize = "Network Operations";
    a.Start_time = "2024-01-01 00:00:00";
    body.Accounts.push_back(std::move(a));
  }
  return body;
}

void BM_CodecRead1000Accounts(benchmark::State& state) {
  // Built once, ahead of the loop, so the cost of writing stays out of the read timing.
  const std::string text = json::Write(Accounts(1000));
  for (auto _ : state) {
    auto out = json::Read<function::MutiAccount>(text);
    if (!out) state.SkipWithError(out.Err().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_CodecRead1000Accounts)->Unit(benchmark::kMicrosecond);

void BM_CodecWrite1000Accounts(benchmark::State& state) {
  const function::MutiAccount body = Accounts(1000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = json::Write(body);
    // The text dies with its iteration, so its size is carried out for the throughput figure; the
    // body never changes, so the last size fits every pass.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_CodecWrite1000Accounts)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zandrel
