// The database floor: the statements a route sends, sent straight through
// Connector/C (prepared, bound parameters, one connection per thread) with no
// HTTP, no pool and no JSON. The SQL texts and parameter lists come from the
// same record descriptions the handlers use, so both sides send the same
// statements.
//
//   zandrel_floor CASE --port P --password-file F [--host H] [--user U] [--db D]
//                 [--connections N] [--seconds S] [--ids N] [--prefix X] [--count N]
//
// Cases and the one line each prints ("key=value ..."):
//   ticket   --connections N --seconds S  ticket lookup: session select, then the
//                                          account select per id
//                                          -> rps p50_us p99_us requests cpu_us
//   account  --connections N --seconds S  one account select and one audit insert
//                                          -> rps p50_us p99_us requests cpu_us
//            (cpu_us: this process's user and system CPU per request)
//   post|put|delete --prefix X --count N  the per-account statements of the
//                                          bulk routes and their audit rows, in one
//                                          transaction per batch of accounts -> ms
//   list                                   select every account; the same number of
//                                          audit rows in batches; and row by row
//                                          -> select_ms batch_ms rows_ms rows
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "function/ticket.h"
#include "function/user.h"
#include "platform/mysql/row_mapper.h"
#include "store/audit.h"

namespace {

using namespace zandrel;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1", user = "zandrel", db = "zandrel", password, prefix = "fl";
  unsigned port = 3306;
  int connections = 1, seconds = 5, ids = 10000, count = 1000;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "zandrel_floor: %s\n", what.c_str());
  std::exit(1);
}

MYSQL* Connect(const Options& o) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.db.c_str(),
                          o.port, nullptr, 0))
    Fail(std::string("connect: ") + mysql_error(m));
  mysql_set_character_set(m, "utf8mb4");
  return m;
}

// One prepared statement; Run binds the parameters, executes and reads every
// row into reused buffers (a row's texts are fetched, as the agent's mapper
// fetches them).
class Stmt {
 public:
  Stmt(MYSQL* m, const std::string& sql) : stmt_(mysql_stmt_init(m)) {
    if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0)
      Fail("prepare: " + std::string(mysql_stmt_error(stmt_)));
    const unsigned columns = mysql_stmt_field_count(stmt_);
    buffers_.assign(columns, std::string(1024, '\0'));
    lengths_.resize(columns);
    nulls_.resize(columns);
    results_.resize(columns);
    for (unsigned i = 0; i < columns; ++i) {
      results_[i] = {};
      results_[i].buffer_type = MYSQL_TYPE_STRING;
      results_[i].buffer = buffers_[i].data();
      results_[i].buffer_length = buffers_[i].size();
      results_[i].length = &lengths_[i];
      results_[i].is_null = &nulls_[i];
    }
    if (columns > 0 && mysql_stmt_bind_result(stmt_, results_.data()) != 0)
      Fail("bind result: " + std::string(mysql_stmt_error(stmt_)));
  }
  ~Stmt() { mysql_stmt_close(stmt_); }

  // Rows read (for a select) or rows changed. `first` gets the first column of
  // each row when given.
  std::uint64_t Run(const std::vector<mysql::Param>& params,
                    std::vector<std::string>* first = nullptr) {
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      binds[i] = {};
      if (const auto* s = std::get_if<std::string>(&params[i])) {
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = const_cast<char*>(s->data());
        lengths[i] = s->size();
        binds[i].length = &lengths[i];
      } else if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
        binds[i].buffer = const_cast<std::int64_t*>(n);
      } else {
        binds[i].buffer_type = MYSQL_TYPE_NULL;
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0)
      Fail("bind: " + std::string(mysql_stmt_error(stmt_)));
    if (mysql_stmt_execute(stmt_) != 0) Fail("execute: " + std::string(mysql_stmt_error(stmt_)));
    if (results_.empty()) return mysql_stmt_affected_rows(stmt_);
    std::uint64_t rows = 0;
    int rc;
    while ((rc = mysql_stmt_fetch(stmt_)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      ++rows;
      if (first) first->emplace_back(buffers_[0].data(), nulls_[0] ? 0 : lengths_[0]);
    }
    if (rc == 1) Fail("fetch: " + std::string(mysql_stmt_error(stmt_)));
    mysql_stmt_free_result(stmt_);
    return rows;
  }

 private:
  MYSQL_STMT* stmt_;
  std::vector<std::string> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<MYSQL_BIND> results_;
};

std::vector<mysql::Param> Unwrap(mysql::Result<std::vector<mysql::Param>> r) {
  if (!r) Fail("params: " + r.Err().Text());
  return std::move(*r);
}

const std::string& SelectAccountSql() {
  static const std::string sql =
      "select " + mysql::ColumnList<function::Response>() + " from user where account_id=?";
  return sql;
}

std::vector<mysql::Param> AuditParams(const std::vector<std::string>& subjects, std::size_t begin,
                                      std::size_t end, const std::string& op) {
  const std::string when = store::audit::AuditTime(std::time(nullptr));
  std::vector<mysql::Param> params;
  for (std::size_t i = begin; i < end; ++i) {
    const store::audit::AuditRow row{
        subjects[i], "zandrel", "127.0.0.1", "账户管理", op, subjects[i] + "at" + when + op, when};
    auto one = Unwrap(mysql::ColumnParams(row));
    std::move(one.begin(), one.end(), std::back_inserter(params));
  }
  return params;
}

// The audit rows of `subjects` in batches of the agent's size.
void AuditBatches(MYSQL* m, const std::vector<std::string>& subjects, const std::string& op) {
  const std::size_t batch = store::audit::kAuditBatchRows;
  Stmt full(m, mysql::InsertRowsSql<store::audit::AuditRow>("4a_log", batch));
  for (std::size_t begin = 0; begin < subjects.size(); begin += batch) {
    const std::size_t end = std::min(subjects.size(), begin + batch);
    if (end - begin == batch) {
      full.Run(AuditParams(subjects, begin, end, op));
    } else {
      Stmt tail(m, mysql::InsertRowsSql<store::audit::AuditRow>("4a_log", end - begin));
      tail.Run(AuditParams(subjects, begin, end, op));
    }
  }
}

function::Response BenchAccount(const std::string& id, int i) {
  function::Response a;
  a.Account_id = id;
  a.Name = "name-" + std::to_string(i);
  a.Email = id + "@example.com";
  a.Mobile = "1380000" + std::to_string(1000 + i % 9000);
  a.Description = "bench account";
  return a;
}

std::vector<std::string> Ids(const Options& o) {
  std::vector<std::string> ids;
  for (int i = 0; i < o.count; ++i) ids.push_back(o.prefix + "-" + std::to_string(i));
  return ids;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User and system CPU time of this process so far, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void Command(MYSQL* m, const char* sql) {
  if (mysql_query(m, sql) != 0) Fail(std::string(sql) + ": " + mysql_error(m));
}

// As the routes write: batches of the agent's size, each one transaction
// holding its accounts' statements and then its audit rows.
void Bulk(const Options& o, const std::string& kind) {
  MYSQL* m = Connect(o);
  const std::vector<std::string> ids = Ids(o);
  Stmt select(m, SelectAccountSql());
  Stmt insert(m, mysql::InsertSql<function::Response>("user"));
  Stmt update(m, mysql::UpdateSql<function::Response>("user", "account_id"));
  Stmt remove(m, "delete from user where account_id=?");
  const char* op = kind == "post" ? "Add" : kind == "put" ? "Update" : "Delete";
  const std::size_t batch = store::audit::kAuditBatchRows;
  const auto start = Clock::now();
  for (std::size_t begin = 0; begin < ids.size(); begin += batch) {
    const std::size_t end = std::min(ids.size(), begin + batch);
    Command(m, "START TRANSACTION");
    for (std::size_t i = begin; i < end; ++i) {
      auto a = BenchAccount(ids[i], static_cast<int>(i));
      if (kind == "post") {
        insert.Run(Unwrap(mysql::ColumnParams(a)));
        continue;
      }
      select.Run(mysql::Params(ids[i]));
      if (kind == "put") {
        a.Description = "changed";
        update.Run(Unwrap(mysql::UpdateParams(a, "account_id")));
      } else {
        remove.Run(mysql::Params(ids[i]));
      }
    }
    AuditBatches(m, std::vector<std::string>(ids.begin() + begin, ids.begin() + end), op);
    Command(m, "COMMIT");
  }
  std::printf("ms=%.3f\n", Ms(Clock::now() - start));
  mysql_close(m);
}

void List(const Options& o) {
  MYSQL* m = Connect(o);
  Stmt all(m, "select " + mysql::ColumnList<function::Response>() + " from user");
  std::vector<std::string> subjects;
  auto t0 = Clock::now();
  all.Run({}, &subjects);
  auto t1 = Clock::now();
  AuditBatches(m, subjects, "View");
  auto t2 = Clock::now();
  Stmt one(m, mysql::InsertRowsSql<store::audit::AuditRow>("4a_log", 1));
  for (std::size_t i = 0; i < subjects.size(); ++i)
    one.Run(AuditParams(subjects, i, i + 1, "View"));
  auto t3 = Clock::now();
  std::printf("select_ms=%.3f batch_ms=%.3f rows_ms=%.3f rows=%zu\n", Ms(t1 - t0), Ms(t2 - t1),
              Ms(t3 - t2), subjects.size());
  mysql_close(m);
}

// `connections` threads, each on its own connection, repeating one request's
// statements for `seconds`; prints requests/s and latency percentiles.
void Throughput(const Options& o, const std::string& kind) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(o.connections);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < o.connections; ++t) {
    threads.emplace_back([&, t] {
      mysql_thread_init();
      MYSQL* m = Connect(o);
      std::mt19937 rng(1234 + t);
      std::uniform_int_distribution<int> pick(1, o.ids);
      Stmt first(m, kind == "ticket" ? "select account_id from `session` where access_token=?"
                                     : SelectAccountSql());
      Stmt second(m, kind == "ticket" ? "select " + mysql::ColumnList<function::Account>() +
                                            " from `user` where account_id=?"
                                      : mysql::InsertRowsSql<store::audit::AuditRow>("4a_log", 1));
      ++ready;
      while (ready.load() < o.connections) std::this_thread::yield();
      auto& mine = latencies[t];
      while (!stop.load(std::memory_order_relaxed)) {
        const int n = pick(rng);
        const auto begin = Clock::now();
        if (kind == "ticket") {
          std::vector<std::string> ids;
          first.Run(mysql::Params("bt-" + std::to_string(n)), &ids);
          for (const auto& id : ids) second.Run(mysql::Params(id));
        } else {
          const std::string id = "ba-" + std::to_string(n);
          first.Run(mysql::Params(id));
          second.Run(AuditParams({id}, 0, 1, "View"));
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
      mysql_close(m);
      mysql_thread_end();
    });
  }
  while (ready.load() < o.connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& th : threads) th.join();
  const double cpu = CpuSeconds() - cpu_before;  // the closes after the run included
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))];
  };
  std::printf("rps=%.0f p50_us=%.0f p99_us=%.0f requests=%zu cpu_us=%.1f\n", all.size() / elapsed,
              pct(0.5), pct(0.99), all.size(), all.empty() ? 0.0 : cpu * 1e6 / all.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: zandrel_floor CASE --port P --password-file F [options]");
  const std::string kind = argv[1];
  Options o;
  std::map<std::string, std::string> args;
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto get = [&](const char* name, auto& into) {
    if (!args.count(name)) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(into)>, std::string>)
      into = args[name];
    else
      into = std::stoi(args[name]);
  };
  std::string password_file;
  get("--host", o.host), get("--user", o.user), get("--db", o.db), get("--port", o.port);
  get("--connections", o.connections), get("--seconds", o.seconds), get("--ids", o.ids);
  get("--prefix", o.prefix), get("--count", o.count), get("--password-file", password_file);
  if (!password_file.empty()) std::getline(std::ifstream(password_file), o.password);
  mysql_library_init(0, nullptr, nullptr);
  if (kind == "ticket" || kind == "account")
    Throughput(o, kind);
  else if (kind == "post" || kind == "put" || kind == "delete")
    Bulk(o, kind);
  else if (kind == "list")
    List(o);
  else
    Fail("unknown case " + kind);
  mysql_library_end();
  return 0;
}
