// The failover proof's load and checks (tests/cluster/proof.sh starts the
// cluster of scripts/cluster.sh, runs this program and makes the faults while
// it runs). Loopback only; bounded in clients and time.
//
//   zandrel_proof <front> <agent1> <agent2> <node1> <node2> <node3> <seconds> <clients>
//
// The platform password comes from ZANDREL_PROOF_PASSWORD and the database
// password from ZANDREL_PROOF_DB_PASSWORD (never from the command line).
//
// Load: each client logs in once through the front before the faults and
// keeps that token; then, until the time is up, it repeats logins, account
// creations, reads and updates, and role creations and deletions, each
// request on a fresh connection to the front, sent once. Every reply is
// classified: what the route answers on success, a failure reply of the
// route, a status of the front (502, 504) or the agent (503), or no reply at
// all (the real failure).
//
// Checks once the load ended and every node is synced again: each token of
// the first logins works on both agents; on each node, every account whose
// creation or update was answered with success is there, with its audit
// row, and no role unit is half applied (its `group` row and its members'
// rows both there, or both gone).
//
// Exit status 0 when every request got a reply and every check passed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mysql/row_mapper.h"
#include "support/http_client.h"
#include "support/mysql/pool.h"

namespace {

using zandrel::test::Exchange;
using zandrel::test::MakeRequest;
using zandrel::test::Reply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kLogin = "/v1/security/authentication/token";
constexpr const char* kUsers = "/api/rest/aaaa/v1/security/users";
constexpr const char* kRoles = "/api/rest/aaaa/v1/security/roles";

// How one request ended.
enum class Outcome { kDone, kRefused, kUnknown };

struct Tally {
  std::mutex mutex;
  long requests = 0;
  std::map<std::string, long> by_route;
  std::map<std::string, long> failures;  // kind -> count
  std::vector<Clock::time_point> done_at;
  Clock::duration slowest{};
};

// Outcome of a role creation and of its later deletion.
struct RoleRecord {
  std::string role;
  std::vector<std::string> members;
  Outcome created = Outcome::kUnknown;
  std::optional<Outcome> deleted;  // not sent
};

struct AccountRecord {
  std::string accid;
  bool created = false;                // answered "1300"
  std::optional<std::string> updated;  // the name an update answered "1302" for
};

struct Results {
  std::mutex mutex;
  std::vector<RoleRecord> roles;
  std::vector<AccountRecord> accounts;
};

class Load {
 public:
  Load(unsigned short front, std::string login_body)
      : front_(front), login_(std::move(login_body)) {}

  // Sends one request to the front and classifies its reply: `route` names it
  // in the figures; `ok` starts a success body, each of `refused` a failure
  // body of the route (such as its reply to a database error).
  Outcome Send(const std::string& route, const std::string& request, const std::string& ok,
               const std::vector<std::string>& refused, Reply* out = nullptr) {
    const auto start = Clock::now();
    Reply r = Exchange(front_, request);
    const auto end = Clock::now();
    if (out != nullptr) *out = r;
    std::string failure;
    Outcome outcome = Outcome::kUnknown;
    if (r.status_line.empty()) {
      failure = "no reply";
    } else if (r.Status() != 200) {
      failure = "status " + std::to_string(r.Status());
    } else if (r.body.starts_with(ok)) {
      outcome = Outcome::kDone;
    } else if (std::any_of(refused.begin(), refused.end(),
                           [&](const std::string& f) { return r.body.starts_with(f); })) {
      outcome = Outcome::kRefused;
      failure = "refused by the route (" + route + ")";
    } else {
      failure = "unexpected body (" + route + ")";
    }
    std::lock_guard lock(tally_.mutex);
    if (!failure.empty() && ++shown_ <= 20) {
      std::fprintf(stderr, "%s: %s %.160s\n", failure.c_str(), r.status_line.c_str(),
                   r.body.c_str());
    }
    ++tally_.requests;
    ++tally_.by_route[route];
    tally_.slowest = std::max(tally_.slowest, end - start);
    if (failure.empty()) {
      tally_.done_at.push_back(end);
    } else {
      ++tally_.failures[failure];
    }
    return outcome;
  }

  // A login through the front; the token or empty text.
  std::string Login() {
    Reply r;
    Send("login", MakeRequest("POST", kLogin, login_), R"({"X-Subject-Token":")", {"{}"}, &r);
    return r.body.size() == 58 ? r.body.substr(20, 36) : "";
  }

  // `run` keeps the names of one run apart from those of earlier runs on the
  // same data.
  void Client(const std::string& run, int id, const std::string& token, Clock::time_point end,
              Results& results) {
    const std::string header = "AccessToken: " + token + "\r\n";
    for (long n = 0; Clock::now() < end; ++n) {
      const std::string tag = "pf" + run + "-" + std::to_string(id) + "-" + std::to_string(n);
      AccountRecord account{tag, false, std::nullopt};
      account.created =
          Send("account create",
               MakeRequest("POST", kUsers,
                           R"({"accounts":[{"accid":")" + tag + R"(","name":"created"}]})", header),
               R"({"return":[{"code_number":"1300")",
               {R"({"return":[{"code_number":"1301")"}) == Outcome::kDone;
      Send("account read", MakeRequest("GET", std::string(kUsers) + "/" + tag, "", header),
           R"({"account":{"accid":")" + tag, {R"({"account":{}})"});
      const std::string name = "updated-" + std::to_string(n);
      if (Send("account update",
               MakeRequest("PUT", kUsers,
                           R"({"accounts":[{"accid":")" + tag + R"(","name":")" + name + "\"}]}",
                           header),
               R"({"return":[{"code_number":"1302")",
               {R"({"return":[{"code_number":"1303")", R"({"return":[{"code_number":"1307")"}) ==
          Outcome::kDone) {
        account.updated = name;
      }
      RoleRecord role{"pf-role-" + tag, {tag, tag + "-m"}, Outcome::kUnknown, std::nullopt};
      role.created =
          Send("role create",
               MakeRequest("POST", kRoles,
                           R"({"roles":[{"role_id":")" + role.role + R"(","accounts":[{"accid":")" +
                               role.members[0] + R"("},{"accid":")" + role.members[1] + R"("}]}]})",
                           header),
               R"({"return":[{"code_number":"1309")", {R"({"return":[{"code_number":"1310")"});
      if (role.created == Outcome::kDone && n % 2 == 1) {
        role.deleted =
            Send("role delete",
                 MakeRequest("DELETE", kRoles, R"({"roles":[{"role_id":")" + role.role + "\"}]}",
                             header),
                 R"({"return":[{"code_number":"1311","roles":[{)",
                 {R"({"return":[{"code_number":"1311","roles":null},{"code_number":"1312")"});
      }
      if (n % 5 == 0) (void)Login();
      std::lock_guard lock(results.mutex);
      results.accounts.push_back(std::move(account));
      results.roles.push_back(std::move(role));
    }
  }

  Tally& Figures() { return tally_; }

 private:
  unsigned short front_;
  std::string login_;
  Tally tally_;
  int shown_ = 0;  // failures printed, at most 20
};

// A pool on one node, each read waiting until the node applied every write
// the cluster committed before it (wsrep_sync_wait).
struct NodeReader {
  std::shared_ptr<zandrel::mysql::Pool> pool;

  std::optional<std::string> One(std::string_view sql, const std::string& a,
                                 const std::string& b = "") {
    auto conn = pool->Acquire();
    if (!conn) return std::nullopt;
    if (!conn->Exec("set session wsrep_sync_wait=1")) return std::nullopt;
    auto row = b.empty() ? conn->QueryRow(sql, a) : conn->QueryRow(sql, a, b);
    if (!row) return row.Err().IsNoRows() ? std::optional<std::string>("") : std::nullopt;
    return row->At(0).value_or("");
  }
};

bool WaitSynced(NodeReader& node, std::chrono::seconds bound) {
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    auto conn = node.pool->Acquire();
    if (conn) {
      auto row = conn->QueryRow("show status like 'wsrep_local_state_comment'");
      if (row && row->At(1) && *row->At(1) == "Synced") return true;
    }
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

struct NodeFigures {
  int unreadable = 0, accounts_missing = 0, audit_missing = 0, updates_missing = 0, roles_half = 0,
      roles_wrong = 0, failed_but_landed = 0, accounts_checked = 0, roles_checked = 0;
};

NodeFigures CheckNode(NodeReader& node, const Results& results) {
  NodeFigures f;
  auto count = [&](std::string_view sql, const std::string& a, const std::string& b = "") {
    auto v = node.One(sql, a, b);
    if (!v) ++f.unreadable;
    return v ? std::atoi(v->c_str()) : -1;
  };
  for (const AccountRecord& a : results.accounts) {
    if (!a.created) continue;
    ++f.accounts_checked;
    if (count("select count(*) from `user` where account_id=?", a.accid) < 1) ++f.accounts_missing;
    if (count("select count(*) from 4a_log where SubUser=? and OpType=?", a.accid, "Add") < 1) {
      ++f.audit_missing;
      std::fprintf(stderr, "no \"Add\" audit row: %s\n", a.accid.c_str());
    }
    if (a.updated) {
      if (count("select count(*) from `user` where account_id=? and name=?", a.accid, *a.updated) <
          1) {
        ++f.updates_missing;
      }
      if (count("select count(*) from 4a_log where SubUser=? and OpType=?", a.accid, "Update") <
          1) {
        ++f.audit_missing;
        std::fprintf(stderr, "no \"Update\" audit row: %s\n", a.accid.c_str());
      }
    }
  }
  for (const RoleRecord& r : results.roles) {
    ++f.roles_checked;
    const int group = count("select count(*) from `group` where name=?", r.role);
    int members = 0;
    for (const std::string& m : r.members) {
      members +=
          count("select count(*) from `user` where account_id=? and group_name=?", m, r.role) > 0;
    }
    const bool applied = group == 1 && members == 2, absent = group == 0 && members == 0;
    if (!applied && !absent) {
      ++f.roles_half;
      std::fprintf(stderr, "half applied: %s (group %d, members %d)\n", r.role.c_str(), group,
                   members);
      continue;
    }
    // A unit answered done must be in the rows. A unit answered failed
    // normally left nothing, but when the connection to the writer died at
    // its commit the agent cannot know whether the commit landed: such a
    // unit is counted apart, not as a fault.
    const bool created = r.created == Outcome::kDone;
    const bool deleted = r.deleted && *r.deleted == Outcome::kDone;
    const bool delete_failed = r.deleted && *r.deleted == Outcome::kRefused;
    if ((created && !r.deleted && !applied) || (created && deleted && applied)) {
      ++f.roles_wrong;
      std::fprintf(stderr, "role %s: answered done, not in the rows\n", r.role.c_str());
    } else if ((r.created == Outcome::kRefused && applied) || (delete_failed && absent)) {
      ++f.failed_but_landed;
    }
  }
  return f;
}

unsigned short PortArg(const char* text) { return static_cast<unsigned short>(std::atoi(text)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: %s <front> <agent1> <agent2> <node1> <node2> <node3> <seconds> "
                 "<clients>\n",
                 argv[0]);
    return 2;
  }
  const char* password = std::getenv("ZANDREL_PROOF_PASSWORD");
  const char* db_password = std::getenv("ZANDREL_PROOF_DB_PASSWORD");
  if (password == nullptr || db_password == nullptr) {
    std::fprintf(stderr, "ZANDREL_PROOF_PASSWORD and ZANDREL_PROOF_DB_PASSWORD must be set\n");
    return 2;
  }
  const unsigned short front = PortArg(argv[1]);
  const unsigned short agents[] = {PortArg(argv[2]), PortArg(argv[3])};
  const char* node_ports[] = {argv[4], argv[5], argv[6]};
  const auto seconds = std::chrono::seconds(std::clamp(std::atoi(argv[7]), 1, 600));
  const int clients = std::clamp(std::atoi(argv[8]), 1, 16);

  Load load(front, std::string(R"({"userName":"platform","value":")") + password + R"("})");
  // The first logins, before any fault: each client keeps its token.
  std::vector<std::string> tokens;
  for (int i = 0; i < clients; ++i) {
    tokens.push_back(load.Login());
    if (tokens.back().empty()) {
      std::fprintf(stderr, "first login %d failed\n", i);
      return 1;
    }
  }
  std::printf("load: %d clients for %lld s\n", clients, static_cast<long long>(seconds.count()));
  std::fflush(stdout);
  Results results;
  const std::string run = std::to_string(std::time(nullptr) % 1000000);
  const auto end = Clock::now() + seconds;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] { load.Client(run, i, tokens[i], end, results); });
  }
  for (auto& t : threads) t.join();

  Tally& tally = load.Figures();
  std::sort(tally.done_at.begin(), tally.done_at.end());
  Clock::duration pause{};
  for (std::size_t i = 1; i < tally.done_at.size(); ++i) {
    pause = std::max(pause, tally.done_at[i] - tally.done_at[i - 1]);
  }
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  long failed = 0;
  for (const auto& [kind, n] : tally.failures) failed += n;
  std::printf("requests %ld, answered as the route does on success %ld, failures %ld\n",
              tally.requests, tally.requests - failed, failed);
  for (const auto& [route, n] : tally.by_route) std::printf("  %-15s %ld\n", route.c_str(), n);
  for (const auto& [kind, n] : tally.failures) std::printf("  failure: %s: %ld\n", kind.c_str(), n);
  std::printf("longest pause without a successful reply: %lld ms; slowest request: %lld ms\n",
              ms(pause), ms(tally.slowest));
  bool ok = tally.failures.count("no reply") == 0;

  // The tokens of the first logins, on each agent directly.
  for (int a = 0; a < 2; ++a) {
    int working = 0;
    for (const std::string& token : tokens) {
      Reply r = Exchange(agents[a], MakeRequest("GET", std::string(kUsers) + "/u1001", "",
                                                "AccessToken: " + token + "\r\n"));
      working += r.Status() == 200 && r.body.find(R"("accid":"u1001")") != std::string::npos;
    }
    std::printf("tokens of the first logins working on agent %d: %d of %zu\n", a + 1, working,
                tokens.size());
    ok = ok && working == static_cast<int>(tokens.size());
  }

  for (int n = 0; n < 3; ++n) {
    auto pool =
        zandrel::mysql::Pool::Open({"zandrel", db_password, "127.0.0.1", node_ports[n], "zandrel"});
    if (!pool) {
      std::printf("node %d: cannot connect: %s\n", n + 1, pool.Err().Text().c_str());
      ok = false;
      continue;
    }
    NodeReader node{*pool};
    if (!WaitSynced(node, 180s)) {
      std::printf("node %d: not synced within 180 s\n", n + 1);
      ok = false;
      continue;
    }
    NodeFigures f = CheckNode(node, results);
    std::printf(
        "node %d: %d accounts and %d role units checked; accounts missing %d, updates missing %d, "
        "audit rows missing %d, roles half applied %d, roles answered done but not in the rows "
        "%d, unreadable %d; role units answered failed whose commit landed %d\n",
        n + 1, f.accounts_checked, f.roles_checked, f.accounts_missing, f.updates_missing,
        f.audit_missing, f.roles_half, f.roles_wrong, f.unreadable, f.failed_but_landed);
    ok = ok && f.accounts_missing == 0 && f.updates_missing == 0 && f.audit_missing == 0 &&
         f.roles_half == 0 && f.roles_wrong == 0 && f.unreadable == 0;
  }
  std::printf("proof %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
