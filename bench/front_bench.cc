// Micro-benchmarks of the per-request work outside the database: routing and
// header-time admission, reading and writing JSON bodies, issuing and
// checking tokens.
//   ./build/bench/zandrel_bench --benchmark_filter=...
#include <benchmark/benchmark.h>

#include "function/login.h"
#include "function/ticket.h"
#include "main/routes.h"
#include "platform/json/codec.h"
#include "platform/run_task.h"
#include "security/token.h"

namespace zandrel {
namespace {

void BM_RouterDispatch(benchmark::State& state) {
  std::vector<app::Router> table;
  for (const char* p : {"/v1/security/authentication/token", "/api/rest/aaaa/v1/security/roles",
                        "/api/rest/aaaa/v1/security/users/{id}", "/api/rest/aaaa/v1/security/users",
                        "/api/rest/aaaa/v1/security/roles/{id}", "/test"}) {
    table.push_back({"GET", p, [](http::ResponseWriter&, http::Request&) {}, {}});
  }
  const http::Mux router = app::NewRouter(table);
  http::Request r;
  r.method = "GET";
  r.path = "/api/rest/aaaa/v1/security/roles/admins";
  for (auto _ : state) {
    http::ResponseWriter w;
    router.Serve(w, r);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_RouterDispatch);

// The header-time phase alone: match, the request trace and a token check
// that passes, up to the admitting step.
void BM_MuxAdmit(benchmark::State& state) {
  security::InitTokens(security::TokenLimits{std::chrono::seconds(3600), 100});
  const std::string token = security::GenRandToken();
  if (!RunTask([&] { return security::AddToken(token); })) state.SkipWithError("token not stored");
  std::vector<app::Router> table;
  for (const char* p :
       {"/v1/security/authentication/token", "/api/rest/aaaa/v1/security/roles",
        "/api/rest/aaaa/v1/security/users/{id}", "/api/rest/aaaa/v1/security/users"}) {
    table.push_back(
        {"GET", p, [](http::ResponseWriter&, http::Request&) {}, security::TokenCheckMiddleware});
  }
  const http::Mux mux = app::NewRouter(table);
  http::Request r;
  r.method = "GET";
  r.path = "/api/rest/aaaa/v1/security/users/u1001";
  r.header.Add("AccessToken", token);
  for (auto _ : state) {
    http::ResponseWriter w;
    benchmark::DoNotOptimize(mux.Admit(w, r));
  }
}
BENCHMARK(BM_MuxAdmit);

void BM_ReadLoginBody(benchmark::State& state) {
  const std::string body = R"({"userName":"platform","value":"a-password-of-some-length"})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::Read<function::LoginInfo>(body));
  }
}
BENCHMARK(BM_ReadLoginBody);

void BM_WriteTicketReply(benchmark::State& state) {
  function::ResponseMsg reply;
  reply.Sso.Result = "1";
  reply.Sso.Result_msg = "success";
  reply.Sso.Rootticket = "暂时未定";
  for (int i = 0; i < state.range(0); ++i) {
    std::string id = std::to_string(i);
    id.insert(id.begin(), 'u');  // "u" + text trips a false -Wrestrict in GCC 12 at -O3
    reply.Sso.Account.push_back({id, "name <x> & y", "E1", "ID-1", "010", "138", "a@b.c"});
  }
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(reply));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteTicketReply)->Arg(1)->Arg(100);

void BM_GenRandToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(security::GenRandToken());
}
BENCHMARK(BM_GenRandToken);

void BM_TokenSetCheck(benchmark::State& state) {
  security::TokenSet set(std::chrono::seconds(3600), 10000);
  std::vector<std::string> tokens;
  for (int i = 0; i < 10000; ++i) tokens.push_back(security::GenRandToken());
  for (const auto& t : tokens) set.Add(t);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set.Contains(tokens[i++ % tokens.size()]));
}
BENCHMARK(BM_TokenSetCheck)->Threads(1)->Threads(2);

}  // namespace
}  // namespace zandrel
