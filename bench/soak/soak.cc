// A bounded mixed load against a running agent, for the soak run
// (bench/soak.sh): account and role writes and reads, ticket lookups and 404s
// from several connections for a given time, counting requests and the
// replies that are not what the route gives. Loopback only.
//
//   zandrel_soak <port> <seconds> <clients> <platform user> <password>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace {

using zandrel::test::Client;
using zandrel::test::MakeRequest;
using zandrel::test::Reply;

std::atomic<long> requests{0};
std::atomic<long> errors{0};

// Sends one request on `client` (reconnecting when needed) and checks the
// status and, when given, that the body starts with `want`.
bool Ask(std::unique_ptr<Client>& client, unsigned short port, const std::string& request,
         int status, const std::string& want) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!client || !client->Connected()) client = std::make_unique<Client>(port);
    client->Send(request);
    Reply r;
    if (!client->Read(r)) {
      client.reset();
      continue;
    }
    ++requests;
    if (r.Status() == status && r.body.starts_with(want)) return true;
    std::fprintf(stderr, "unexpected reply %s: %.200s\n", r.status_line.c_str(), r.body.c_str());
    ++errors;
    return false;
  }
  ++requests;
  ++errors;
  std::fprintf(stderr, "no reply\n");
  return false;
}

void Run(unsigned short port, int id, std::chrono::steady_clock::time_point end,
         const std::string& login) {
  std::unique_ptr<Client> client;
  Reply r;
  client = std::make_unique<Client>(port);
  client->Send(MakeRequest("POST", "/v1/security/authentication/token", login));
  if (!client->Read(r) || r.body.size() != 58) {
    std::fprintf(stderr, "client %d: login failed\n", id);
    ++errors;
    return;
  }
  const std::string token = "AccessToken: " + r.body.substr(20, 36) + "\r\n";
  const std::string users = "/api/rest/aaaa/v1/security/users";
  const std::string roles = "/api/rest/aaaa/v1/security/roles";
  for (long n = 0; std::chrono::steady_clock::now() < end; ++n) {
    const std::string accid = "soak-" + std::to_string(id) + "-" + std::to_string(n);
    const std::string role = "soak-role-" + std::to_string(id) + "-" + std::to_string(n);
    const std::string account = R"({"accounts":[{"accid":")" + accid + R"(","name":"n"}]})";
    Ask(client, port, MakeRequest("POST", users, account, token), 200,
        R"({"return":[{"code_number":"1300")");
    Ask(client, port, MakeRequest("GET", users + "/" + accid, "", token), 200,
        R"({"account":{"accid")");
    Ask(client, port,
        MakeRequest("PUT", users, R"({"accounts":[{"accid":")" + accid + R"(","name":"m"}]})",
                    token),
        200, R"({"return":[{"code_number":"1302")");
    Ask(client, port,
        MakeRequest("POST", roles,
                    R"({"roles":[{"role_id":")" + role + R"(","accounts":[{"accid":")" + accid +
                        R"("}]}]})",
                    token),
        200, R"({"return":[{"code_number":"1309")");
    Ask(client, port, MakeRequest("GET", roles + "/" + role, "", token), 200,
        R"({"role":{"role_id")");
    Ask(client, port,
        MakeRequest("PUT", roles,
                    R"({"roles":[{"role_id":")" + role + R"(","accounts":[{"accid":")" + accid +
                        R"(","operation type":"1"}]}]})",
                    token),
        200, R"({"return":[{"code_number":"1313")");
    Ask(client, port,
        MakeRequest("DELETE", roles, R"({"roles":[{"role_id":")" + role + R"("}]})", token), 200,
        R"({"return":[{"code_number":"1311","roles":[)");
    Ask(client, port, MakeRequest("DELETE", users, account, token), 200,
        R"({"return":[{"code_number":"1302")");
    Ask(client, port,
        MakeRequest("POST", "/api/rest/aaaa/v1/security/authentication/token",
                    R"({"ticket":"ticket-one"})"),
        200, R"({"sso":{"result":"1")");
    Ask(client, port, MakeRequest("GET", "/nothing-here"), 404, R"({"error")");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <port> <seconds> <clients> <user> <password>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  const int clients = std::atoi(argv[3]);
  const std::string login =
      std::string(R"({"userName":")") + argv[4] + R"(","value":")" + argv[5] + "\"}";
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(Run, port, i, end, login);
  for (auto& t : threads) t.join();
  std::printf("requests %ld errors %ld\n", requests.load(), errors.load());
  return errors == 0 ? 0 : 1;
}
