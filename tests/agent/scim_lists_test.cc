// SCIM values in lists, against an agent with one I/O thread: a user's
// e-mail addresses and phone numbers up to what its columns store, and
// requests of the largest body the service takes (1 MiB) whose work grows
// with the number of values they carry (e-mail addresses, phone numbers,
// members). While each of those runs, requests on other connections of that
// thread are still answered, and the request itself gets its usual reply.
// Identifiers start with "sc-hv-".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "agent/scim_agent.h"

namespace zandrel::test {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUserUrn = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr const char* kGroupUrn = "urn:ietf:params:scim:schemas:core:2.0:Group";
constexpr const char* kPatchUrn = "urn:ietf:params:scim:api:messages:2.0:PatchOp";
constexpr std::size_t kBodyLimit = 1024 * 1024;
// The members of the group the tests read and change.
constexpr int kStoredMembers = 40000;
// How long another connection may wait for its reply while a heavy request
// runs: far more than a thread that takes turns needs, far less than a
// request that holds its thread to the end.
constexpr auto kAnswerBound = std::chrono::seconds(1);

// A JSON list of values made by `item(i)`, as long as fits in `room` bytes.
std::string List(std::size_t room, const std::function<std::string(int)>& item) {
  std::string out = "[";
  for (int i = 0;; ++i) {
    const std::string next = (i ? "," : "") + item(i);
    if (out.size() + next.size() + 1 > room) break;
    out += next;
  }
  return out + "]";
}

// A body made of `head`, a list of values by `item` and `tail`, at most 1 MiB.
std::string Body(const std::string& head, const std::function<std::string(int)>& item,
                 const std::string& tail = "}") {
  return head + List(kBodyLimit - head.size() - tail.size(), item) + tail;
}

// The member `key` of `v` when it is an object, else nullptr.
const json::value* Find(const json::value& v, const char* key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

std::string Email(int i) { return R"({"value":"sc-hv-)" + std::to_string(i) + R"(@example.com"})"; }
std::string Phone(int i) { return R"({"value":")" + std::to_string(i) + R"(","type":"work"})"; }
std::string Member(int i) { return R"({"value":"sc-hv-m)" + std::to_string(i) + R"("})"; }

// The suite's agent has one I/O thread.
class ScimListTest : public ScimAgentTest {
 protected:
  static void SetUpTestSuite() {
    AgentConfig config = BaseConfig();
    config.threads = 1;
    StartScim(config);
  }
  // The rows of the test go, so that no other test reads them.
  void TearDown() override {
    if (pool_ == nullptr) return;
    for (const char* sql : {"delete from `user` where account_id like 'sc-hv-%'",
                            "delete from `group` where name like 'sc-hv-%'"}) {
      auto done = pool_->Exec(sql);
      EXPECT_TRUE(done.Ok()) << done.Err().Text();
    }
  }

  // A request with the bearer token and `headers`, as sent.
  static std::string Request(const std::string& method, const std::string& target,
                             const std::string& body, const std::string& headers = "") {
    return MakeRequest(method, target, body,
                       std::string("Authorization: Bearer ") + kScimToken +
                           "\r\nContent-Type: application/scim+json\r\n" + headers);
  }
  static Reply Send(const std::string& method, const std::string& target, const std::string& body) {
    return Exchange(agent_->Port(), Request(method, target, body), agent_->Host());
  }

  // The group "sc-hv-big" with kStoredMembers accounts, written straight
  // into the database.
  void StoreBigGroup() {
    auto done = pool_->Exec("insert into `group`(name) values (?)", "sc-hv-big");
    ASSERT_TRUE(done.Ok()) << done.Err().Text();
    constexpr int kPerStatement = 2000;
    for (int first = 0; first < kStoredMembers; first += kPerStatement) {
      std::string sql = "insert into `user`(account_id,group_name) values ";
      for (int i = first; i < first + kPerStatement; ++i) {
        sql += (i == first ? "" : ",") + std::string("('sc-hv-s") + std::to_string(i) +
               "','sc-hv-big')";
      }
      auto inserted = pool_->Exec(sql);
      ASSERT_TRUE(inserted.Ok()) << inserted.Err().Text();
    }
  }
};

// What a heavy request runs into: its reply, and the replies to unknown
// paths that other connections sent meanwhile.
struct Contended {
  Reply reply;
  int answered = 0;                // replies to the other connections
  Clock::duration longest_wait{};  // the longest any of them waited
  bool all_answered = true;        // every one of them got its 404
};

// Sends `method target body` and, until its reply is there, GETs unknown
// paths on fresh connections one after another.
Contended WhileRunning(unsigned short port, const std::string& host, const std::string& request) {
  Contended out;
  std::atomic<bool> done = false;
  std::thread heavy([&] {
    out.reply = Exchange(port, request, host);
    done = true;
  });
  do {
    const Clock::time_point sent = Clock::now();
    const Reply r = Exchange(port, MakeRequest("GET", "/sc-hv/no/such/path"), host);
    out.longest_wait = std::max(out.longest_wait, Clock::now() - sent);
    out.all_answered = out.all_answered && r.Status() == 404;
    ++out.answered;
  } while (!done);
  heavy.join();
  return out;
}

TEST_F(ScimListTest, LongValueListsLeaveTheThreadToOtherConnections) {
  ASSERT_EQ(Send("POST", "/scim/v2/Users",
                 std::string(R"({"schemas":[")") + kUserUrn + R"("],"userName":"sc-hv-user"})")
                .Status(),
            201);
  StoreBigGroup();
  const std::string user_head =
      std::string(R"({"schemas":[")") + kUserUrn + R"("],"userName":"sc-hv-user",)";
  const std::string group_head =
      std::string(R"({"schemas":[")") + kGroupUrn + R"("],"displayName":"sc-hv-big","members":)";
  struct Case {
    const char* name;
    std::string method, target, body, headers;
    int status;
    std::string scim_type;  // of the reply, or of the one bulk operation's
    bool bulk = false;
  };
  const std::vector<Case> cases = {
      {"a new user with more e-mail addresses than are stored", "POST", "/scim/v2/Users",
       Body(user_head + R"("emails":)", Email), "", 400, "invalidValue"},
      {"a user with more phone numbers than are stored", "PUT", "/scim/v2/Users/sc-hv-user",
       Body(user_head + R"("phoneNumbers":)", Phone), "", 400, "invalidValue"},
      {"e-mail addresses added to a user", "PATCH", "/scim/v2/Users/sc-hv-user",
       Body(std::string(R"({"schemas":[")") + kPatchUrn +
                R"("],"Operations":[{"op":"add","path":"emails","value":)",
            Email, "}]}"),
       "", 400, "invalidValue"},
      {"a user replaced inside a bulk request", "POST", "/scim/v2/Bulk",
       Body(R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:BulkRequest"],)"
            R"("Operations":[{"method":"PUT","path":"/Users/sc-hv-user","data":)" +
                user_head + R"("emails":)",
            Email, "}}]}"),
       "", 200, "invalidValue", true},
      {"a group whose name is taken", "POST", "/scim/v2/Groups", Body(group_head, Member), "", 409,
       "uniqueness"},
      {"a large group replaced with a stale version", "PUT", "/scim/v2/Groups/sc-hv-big",
       Body(group_head, Member), "If-Match: W/\"0000000000000000\"\r\n", 412, ""},
      {"a large group's members replaced, one of them blank", "PATCH", "/scim/v2/Groups/sc-hv-big",
       Body(
           std::string(R"({"schemas":[")") + kPatchUrn +
               R"("],"Operations":[{"op":"replace","path":"members","value":)",
           [](int i) { return i == 0 ? std::string(R"({"value":" "})") : Member(i); }, "}]}"),
       "", 400, "invalidValue"},
      {"a large group read", "GET", "/scim/v2/Groups/sc-hv-big", "", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), kBodyLimit);
    const Contended run = WhileRunning(agent_->Port(), agent_->Host(),
                                       Request(c.method, c.target, c.body, c.headers));
    EXPECT_EQ(run.reply.Status(), c.status) << run.reply.body.substr(0, 300);
    boost::system::error_code ec;
    const json::value body = json::parse(run.reply.body, ec);
    ASSERT_FALSE(ec) << run.reply.body.substr(0, 300);
    const json::value* reply = &body;
    if (c.bulk) {
      const json::value* ops = Find(body, "Operations");
      reply = ops != nullptr && ops->is_array() && !ops->as_array().empty()
                  ? Find(ops->as_array()[0], "response")
                  : nullptr;
    }
    if (!c.scim_type.empty()) {
      const json::value* type = reply != nullptr ? Find(*reply, "scimType") : nullptr;
      EXPECT_EQ(type != nullptr ? *type : json::value(), json::value(c.scim_type));
    }
    if (c.status == 200 && !c.bulk) {
      const json::value* members = Find(body, "members");
      ASSERT_TRUE(members != nullptr && members->is_array());
      EXPECT_EQ(members->as_array().size(), static_cast<std::size_t>(kStoredMembers));
    }
    EXPECT_TRUE(run.all_answered);
    EXPECT_LT(run.longest_wait, kAnswerBound)
        << run.answered << " answered, the longest wait "
        << std::chrono::duration_cast<std::chrono::milliseconds>(run.longest_wait).count() << " ms";
  }
  // Nothing of the refused requests was stored.
  EXPECT_EQ(Column("select count(*) from `user` where account_id like ?", "sc-hv-m%"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(
      Column("select count(*) from `user` where account_id=? and email is not null", "sc-hv-user"),
      std::vector<std::string>{"0"});
}

// A user stores one e-mail address (of type work or without a type) and one
// phone number of each of the types work, mobile and other; values given
// twice count once; values of other types are accepted and not stored.
TEST_F(ScimListTest, ListsLongerThanTheColumnsAreRefused) {
  struct Case {
    const char* name;
    std::string values;  // members of the user's body
    int status;
    std::vector<std::string> stored;  // "email|telephone_number|mobile|phone"; none if refused
  };
  const std::vector<Case> cases = {
      {"one address", R"("emails":[{"value":"a@x.org"}])", 201, {"a@x.org|||"}},
      {"one address given twice",
       R"("emails":[{"value":"a@x.org"},{"value":"a@x.org","type":"work","primary":true}])",
       201,
       {"a@x.org|||"}},
      {"two addresses", R"("emails":[{"value":"a@x.org"},{"value":"b@x.org"}])", 400, {}},
      {"addresses of other types beside the stored one",
       R"("emails":[{"value":"h@x.org","type":"home","primary":true},)"
       R"({"value":"a@x.org","type":"Work"},{"value":"o@x.org","type":"other"}])",
       201,
       {"a@x.org|||"}},
      {"an address of another type only",
       R"("emails":[{"value":"h@x.org","type":"home"}])",
       201,
       {"|||"}},
      {"a number of each type",
       R"("phoneNumbers":[{"value":"1","type":"work"},{"value":"2","type":"mobile"},)"
       R"({"value":"3","type":"other"}])",
       201,
       {"|1|2|3"}},
      {"a number given twice",
       R"("phoneNumbers":[{"value":"1","type":"work"},{"value":"1","type":"work"}])",
       201,
       {"|1||"}},
      {"four numbers",
       R"("phoneNumbers":[{"value":"1","type":"work"},{"value":"2","type":"mobile"},)"
       R"({"value":"3","type":"other"},{"value":"4","type":"work"}])",
       400,
       {}},
      {"two numbers of one type",
       R"("phoneNumbers":[{"value":"1","type":"work"},{"value":"2","type":"work"}])",
       400,
       {}},
      {"numbers of other types beside the stored ones",
       R"("phoneNumbers":[{"value":"1","type":"work"},{"value":"5","type":"fax"},)"
       R"({"value":"6","type":"home"},{"value":"7","type":"pager"},{"value":"2","type":"mobile"}])",
       201,
       {"|1|2|"}},
      {"a number without a type is of type work",
       R"("phoneNumbers":[{"value":"1"}])",
       201,
       {"|1||"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "sc-hv-col-" + std::to_string(n++);
    const Reply r = Send("POST", "/scim/v2/Users",
                         std::string(R"({"schemas":[")") + kUserUrn + R"("],"userName":")" + id +
                             "\"," + c.values + "}");
    EXPECT_EQ(r.Status(), c.status) << r.body;
    EXPECT_EQ(Column("select concat_ws('|',coalesce(email,''),coalesce(telephone_number,''),"
                     "coalesce(mobile,''),coalesce(phone,'')) from `user` where account_id=?",
                     id),
              c.stored);
    if (c.status != 201) {
      boost::system::error_code ec;
      const json::value body = json::parse(r.body, ec);
      const json::value* type = ec ? nullptr : Find(body, "scimType");
      EXPECT_EQ(type != nullptr ? *type : json::value(), json::value("invalidValue"));
    }
  }
  // A PATCH that adds a second address is refused and changes nothing.
  const Reply added = Send("PATCH", "/scim/v2/Users/sc-hv-col-0",
                           std::string(R"({"schemas":[")") + kPatchUrn +
                               R"("],"Operations":[{"op":"add","path":"emails",)"
                               R"("value":[{"value":"b@x.org"}]}]})");
  EXPECT_EQ(added.Status(), 400) << added.body;
  EXPECT_EQ(Column("select email from `user` where account_id=?", "sc-hv-col-0"),
            std::vector<std::string>{"a@x.org"});
}

}  // namespace
}  // namespace zandrel::test
