// The cost of the access line on the I/O thread: formatting one line and
// handing it to the process logger over a daily file in a scratch directory.
//   ./build-release/bench/zandrel_bench --benchmark_filter=Access
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "log/background_writer.h"
#include "log/daily_file.h"
#include "log/logger.h"
#include "main/access_log.h"
#include "main/routes.h"

namespace zandrel {
namespace {

http::Completion SampleCompletion() {
  http::Completion c;
  c.route = 0;
  c.method = "GET";
  c.status = 200;
  c.elapsed = std::chrono::microseconds(345);
  c.client = "10.1.1.20";
  c.request_id = "3fa91c0e-1a";
  c.bytes = 512;
  return c;
}

void BM_AccessLineFormat(benchmark::State& state) {
  const http::Completion c = SampleCompletion();
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::AccessLog::Line(c, "/api/rest/aaaa/v1/security/users/{id}",
                                                  std::chrono::system_clock::now()));
  }
}
BENCHMARK(BM_AccessLineFormat);

// Observe with the process logger at info over a real daily file, written
// on the caller's thread (range 0) or, as the agent does, on a lane of its
// own (range 1). CPU time is the calling thread's: what the I/O thread pays.
void BM_AccessLineWritten(benchmark::State& state) {
  char dir[] = "/tmp/zandrel-access-bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::shared_ptr<log::WriteSyncer> out =
      std::make_shared<log::DailyFile>(std::string(dir) + "/zandrel.log", 7);
  if (state.range(0) == 1) out = std::make_shared<log::BackgroundWriter>(out);
  auto logger = log::NewKivLogger3(out, "[vorn:zandrel] ", log::kLineLayout, log::kInfoLevel);
  log::Elogger = logger.get();
  std::vector<app::Router> table = {{"GET",
                                     "/api/rest/aaaa/v1/security/users/{id}",
                                     [](http::ResponseWriter&, http::Request&) {},
                                     {}}};
  const http::Mux mux = app::NewRouter(table);
  const app::AccessLog access(mux);
  const http::Completion c = SampleCompletion();
  for (auto _ : state) access.Observe(c);
  out->Sync();
  log::Elogger = nullptr;
  logger.reset();
  out.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AccessLineWritten)->ArgName("lane")->Arg(0)->Arg(1);

}  // namespace
}  // namespace zandrel
