// Micro-benchmarks of building statement parameters, without a server: the
// audit row's parameters from its record description (ColumnParams) against
// the same seven values written out (Params), and the row mapper filling a
// ticket account from a result row.
//   ./build/bench/zandrel_bench --benchmark_filter=Db
#include <benchmark/benchmark.h>

#include "function/ticket.h"
#include "platform/mysql/row_mapper.h"
#include "store/audit.h"

namespace zandrel {
namespace {

store::audit::AuditRow SampleAuditRow() {
  const std::string when = "2024-05-06 13:14:15";
  return store::audit::AuditRow{
      "u1001", "zandrel", "10.1.1.20", "账户管理", "Login", "u1001at" + when + "Login", when};
}

void BM_DbAuditParamsFromRecord(benchmark::State& state) {
  const store::audit::AuditRow row = SampleAuditRow();
  for (auto _ : state) {
    auto params = mysql::ColumnParams(row);
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_DbAuditParamsFromRecord);

void BM_DbAuditParamsWrittenOut(benchmark::State& state) {
  const store::audit::AuditRow row = SampleAuditRow();
  for (auto _ : state) {
    auto params = mysql::Params(row.SubUser, row.App, row.Sip, row.AppModule, row.OpType,
                                row.OpText, row.LogTime);
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_DbAuditParamsWrittenOut);

void BM_DbMapTicketAccount(benchmark::State& state) {
  auto names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      "account_id", "name", "employee_number", "id_card_number", "phone", "mobile", "email"});
  const mysql::Row row(
      names, {std::string("u1001"), std::string("Zhang San"), std::string("E1"), std::nullopt,
              std::string("010-1"), std::string("138"), std::string("u1001@example.com")});
  for (auto _ : state) {
    auto account = mysql::MapRow<function::Account>(row);
    benchmark::DoNotOptimize(account);
  }
}
BENCHMARK(BM_DbMapTicketAccount);

}  // namespace
}  // namespace zandrel
