// SCIM list pages over accounts and roles written straight into the
// database: positions at the start, middle and end of a list and beyond it,
// count=0, totals with filters the database answers and filters matched in
// memory, an account of several rows, account ids that differ only in letter
// case, externalIds in lists and as filters, the audit rows of a page, and
// walks that read on from where the previous page ended while accounts come
// and go, with totals that follow this agent's own writes at once.
// Identifiers start with "sc-pg-".
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "agent/scim_agent.h"
#include "store/list_marks.h"

namespace zandrel::test {
namespace {

namespace json = boost::json;

// A filter as a query component.
std::string Encode(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '"':
        out += "%22";
        break;
      case '[':
        out += "%5B";
        break;
      case ']':
        out += "%5D";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The ids of a list reply's resources, in order.
std::vector<std::string> Ids(const json::object& list) {
  std::vector<std::string> out;
  const json::value* resources = list.if_contains("Resources");
  if (resources == nullptr || !resources->is_array()) return out;
  for (const json::value& r : resources->as_array()) {
    const json::value* id = r.is_object() ? r.as_object().if_contains("id") : nullptr;
    out.push_back(id != nullptr && id->is_string() ? std::string(id->as_string()) : "<none>");
  }
  return out;
}

// The resource `id` of a list reply, or an empty object.
json::object Find(const json::object& list, const std::string& id) {
  const json::value* resources = list.if_contains("Resources");
  if (resources == nullptr || !resources->is_array()) return {};
  for (const json::value& r : resources->as_array()) {
    if (r.is_object() && r.as_object().if_contains("id") && r.at("id") == json::value(id)) {
      return r.as_object();
    }
  }
  return {};
}

// The values of the sub-attribute "value" of the multi-valued `key`.
std::vector<std::string> Values(const json::object& resource, const char* key) {
  std::vector<std::string> out;
  const json::value* list = resource.if_contains(key);
  if (list == nullptr || !list->is_array()) return out;
  for (const json::value& v : list->as_array()) {
    out.push_back(v.is_object() && v.as_object().if_contains("value")
                      ? std::string(v.at("value").as_string())
                      : "<none>");
  }
  return out;
}

std::string ExternalId(const json::object& resource) {
  const json::value* v = resource.if_contains("externalId");
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "<none>";
}

// The suite's accounts, in the order of the account_id column's collation:
//   sc-pg-a01 .. sc-pg-a12   one row each; the even ones' e-mail ends in @pg.org
//   sc-pg-Case, sc-pg-case   ids that differ only in letter case: one row
//                            (role g1, name "upper") and two (g2, g3, "lower")
//   sc-pg-multi              three rows, roles g1, g2 and g3
// Roles sc-pg-e1 .. e4 without members and sc-pg-g1 .. g3. ExternalIds:
// sc-pg-a03 "ext-3", sc-pg-case "ext-case", role sc-pg-g2 "gext-2", and two
// rows of no account: "SC-PG-A05" (a05 in other letter case) and sc-pg-gone.
class ScimPagingTest : public ScimAgentTest {
 protected:
  void SetUp() override {
    ScimAgentTest::SetUp();
    if (HasFatalFailure()) return;
    Clear();
    Seed();
  }
  void TearDown() override {
    if (pool_ != nullptr) Clear();
  }

  void Seed() {
    for (int i = 1; i <= 12; ++i) {
      const std::string id = std::string("sc-pg-a") + (i < 10 ? "0" : "") + std::to_string(i);
      Exec("insert into `user`(account_id,name,email) values (?,?,?)",
           {id, "n" + std::to_string(i), id + (i % 2 == 0 ? "@pg.org" : "@other.org")});
    }
    Exec("insert into `user`(account_id,name,group_name) values (?,?,?)",
         {"sc-pg-Case", "upper", "sc-pg-g1"});
    for (const char* role : {"sc-pg-g2", "sc-pg-g3"}) {
      Exec("insert into `user`(account_id,name,group_name) values (?,?,?)",
           {"sc-pg-case", "lower", role});
    }
    for (const char* role : {"sc-pg-g1", "sc-pg-g2", "sc-pg-g3"}) {
      Exec("insert into `user`(account_id,name,group_name) values (?,?,?)",
           {"sc-pg-multi", "multi", role});
    }
    for (const char* role :
         {"sc-pg-e1", "sc-pg-e2", "sc-pg-e3", "sc-pg-e4", "sc-pg-g1", "sc-pg-g2", "sc-pg-g3"}) {
      Exec("insert into `group`(name) values (?)", {role});
    }
    for (const std::vector<std::string>& row :
         std::vector<std::vector<std::string>>{{"User", "sc-pg-a03", "ext-3"},
                                               {"User", "sc-pg-case", "ext-case"},
                                               {"User", "SC-PG-A05", "ext-stale"},
                                               {"User", "sc-pg-gone", "ext-gone"},
                                               {"Group", "sc-pg-g2", "gext-2"}}) {
      Exec("insert into zandrel_external_id(resource_type,resource_id,external_id) values (?,?,?)",
           row);
    }
    // Written around the agent: its recent totals must not outlive them.
    store::NoteResourceChange();
  }

  void Clear() {
    for (const char* sql :
         {"delete from `user` where account_id like 'sc-pg-%'",
          "delete from `group` where name like 'sc-pg-%'",
          "delete from zandrel_external_id where lower(resource_id) like 'sc-pg-%'"}) {
      auto done = pool_->Exec(sql);
      EXPECT_TRUE(done.Ok()) << done.Err().Text();
    }
    store::NoteResourceChange();
  }
  void Exec(const std::string& sql, const std::vector<std::string>& args) {
    std::vector<mysql::Param> params;
    for (const std::string& a : args) params.push_back(mysql::ToParam(a));
    auto done = pool_->Exec(sql, mysql::ParamList(params));
    ASSERT_TRUE(done.Ok()) << done.Err().Text();
  }

  // GET `target`; the reply's body as an object (empty unless 200).
  static json::object List(const std::string& target) {
    const Reply r = Exchange(
        agent_->Port(),
        MakeRequest("GET", target, "", std::string("Authorization: Bearer ") + kScimToken + "\r\n"),
        agent_->Host());
    EXPECT_EQ(r.Status(), 200) << target << ": " << r.body;
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec || !v.is_object() || r.Status() != 200) return {};
    return v.as_object();
  }
  // `method` of `target` with `body` through the agent; the reply's status.
  static int Send(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    const Reply r = Exchange(agent_->Port(),
                             MakeRequest(method, target, body,
                                         std::string("Authorization: Bearer ") + kScimToken +
                                             "\r\nContent-Type: application/scim+json\r\n"),
                             agent_->Host());
    return r.Status();
  }
  // Creates the account `id` through the agent.
  static void AddUser(const std::string& id) {
    EXPECT_EQ(Send("POST", "/scim/v2/Users",
                   R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":")" +
                       id + "\"}"),
              201)
        << id;
  }
  static void DeleteUser(const std::string& id) {
    EXPECT_EQ(Send("DELETE", "/scim/v2/Users/" + id), 204) << id;
  }
  static std::int64_t Total(const json::object& list) {
    const json::value* v = list.if_contains("totalResults");
    return v != nullptr && v->is_int64() ? v->as_int64() : -1;
  }

  struct PageCase {
    const char* name;
    std::string query;  // after "?filter=<filter>"
    std::vector<std::string> ids;
    std::int64_t total;
  };
  // Each case's page of `path` under `filter`: its ids in order, its total.
  static void CheckPages(const std::string& path, const std::string& filter,
                         const std::vector<PageCase>& cases) {
    for (const PageCase& c : cases) {
      SCOPED_TRACE(c.name);
      const json::object page = List(path + "?filter=" + Encode(filter) + c.query);
      EXPECT_EQ(Ids(page), c.ids);
      EXPECT_EQ(Total(page), c.total);
      const json::value* items = page.if_contains("itemsPerPage");
      EXPECT_EQ(items != nullptr ? *items : json::value(), json::value(c.ids.size()));
    }
  }
};

// A filter the database answers: 14 positions, the two accounts whose ids
// differ only in letter case sharing one.
TEST_F(ScimPagingTest, PagesOfAFilterSaidInSql) {
  const std::vector<std::string> all = {"sc-pg-a01", "sc-pg-a02", "sc-pg-a03", "sc-pg-a04",
                                        "sc-pg-a05", "sc-pg-a06", "sc-pg-a07", "sc-pg-a08",
                                        "sc-pg-a09", "sc-pg-a10", "sc-pg-a11", "sc-pg-a12"};
  CheckPages("/scim/v2/Users", R"(userName sw "sc-pg-")",
             {
                 {"the start", "&count=3", {"sc-pg-a01", "sc-pg-a02", "sc-pg-a03"}, 14},
                 {"startIndex 0 is 1", "&startIndex=0&count=2", {"sc-pg-a01", "sc-pg-a02"}, 14},
                 {"the middle", "&startIndex=5&count=2", {"sc-pg-a05", "sc-pg-a06"}, 14},
                 {"the end, over ids that differ in letter case",
                  "&startIndex=12&count=3",
                  {"sc-pg-a12", "sc-pg-Case", "sc-pg-case", "sc-pg-multi"},
                  14},
                 {"a last page that is not full", "&startIndex=14&count=10", {"sc-pg-multi"}, 14},
                 {"a full last page",
                  "&startIndex=13&count=2",
                  {"sc-pg-Case", "sc-pg-case", "sc-pg-multi"},
                  14},
                 {"beyond the end", "&startIndex=15&count=5", {}, 14},
                 {"far beyond the end", "&startIndex=1000000&count=5", {}, 14},
                 {"count=0", "&count=0", {}, 14},
                 {"count=0 beyond the end", "&startIndex=99&count=0", {}, 14},
                 {"a page of one", "&startIndex=4&count=1", {"sc-pg-a04"}, 14},
                 {"without count", "&startIndex=3",
                  [&] {
                    std::vector<std::string> v(all.begin() + 2, all.end());
                    for (const char* id : {"sc-pg-Case", "sc-pg-case", "sc-pg-multi"})
                      v.push_back(id);
                    return v;
                  }(),
                  14},
             });
  CheckPages("/scim/v2/Users", R"(userName sw "sc-pg-a1")",
             {{"a narrower filter", "&startIndex=2&count=5", {"sc-pg-a11", "sc-pg-a12"}, 3},
              {"a narrower filter, count=0", "&count=0", {}, 3}});
  CheckPages(
      "/scim/v2/Users", R"(userName eq "sc-pg-none")",
      {{"nothing matches", "&count=5", {}, 0}, {"nothing matches, count=0", "&count=0", {}, 0}});
}

// A filter matched in memory (a multi-valued attribute), alone and beside a
// term the database answers: each account is a position of its own.
TEST_F(ScimPagingTest, PagesOfAFilterMatchedInMemory) {
  const std::vector<PageCase> cases = {
      {"the start", "&count=2", {"sc-pg-a02", "sc-pg-a04"}, 6},
      {"the middle", "&startIndex=3&count=2", {"sc-pg-a06", "sc-pg-a08"}, 6},
      {"the end", "&startIndex=5&count=5", {"sc-pg-a10", "sc-pg-a12"}, 6},
      {"beyond the end", "&startIndex=7&count=5", {}, 6},
      {"count=0", "&count=0", {}, 6},
  };
  CheckPages("/scim/v2/Users", R"(userName sw "sc-pg-" and emails.value ew "@pg.org")", cases);
  CheckPages("/scim/v2/Users", R"(emails[value ew "@pg.org"] and userName sw "sc-pg-a")", cases);
  // Roles by their members: an or the database cannot answer.
  CheckPages("/scim/v2/Groups", R"(members.value eq "sc-pg-multi" or displayName eq "sc-pg-e2")",
             {{"the start", "&count=2", {"sc-pg-e2", "sc-pg-g1"}, 4},
              {"the end", "&startIndex=3&count=2", {"sc-pg-g2", "sc-pg-g3"}, 4},
              {"count=0", "&count=0", {}, 4}});
}

// The e-mail address is the email column, of type work: the forms said on
// the column select what the same forms matched in memory select.
TEST_F(ScimPagingTest, EmailFiltersOnTheColumnAndInMemoryAgree) {
  struct Case {
    std::string filter;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"(emails.value eq "sc-pg-a04@pg.org")", {"sc-pg-a04"}},
      {R"(emails.value eq "SC-PG-A04@PG.ORG")", {"sc-pg-a04"}},
      {R"(emails[value eq "sc-pg-a04@pg.org"])", {"sc-pg-a04"}},
      {R"(emails[type eq "work" and value eq "sc-pg-a04@pg.org"])", {"sc-pg-a04"}},
      {R"(emails[value eq "sc-pg-a04@pg.org" and type eq "WORK"])", {"sc-pg-a04"}},
      {R"(emails[type eq "home" and value eq "sc-pg-a04@pg.org"])", {}},
      {R"(emails[type eq "work" or value eq "sc-pg-a04@pg.org"] and userName sw "sc-pg-a0")",
       {"sc-pg-a01", "sc-pg-a02", "sc-pg-a03", "sc-pg-a04", "sc-pg-a05", "sc-pg-a06", "sc-pg-a07",
        "sc-pg-a08", "sc-pg-a09"}},
      {R"(emails.value eq "sc-pg-a04@pg.org" and userName sw "sc-pg-")", {"sc-pg-a04"}},
      {R"(emails.value eq "sc-pg-a04@pg.org" and userName eq "sc-pg-a05")", {}},
      {R"(emails.value eq "sc-pg-a04@pg.org" or emails.value eq "sc-pg-a06@pg.org")",
       {"sc-pg-a04", "sc-pg-a06"}},
      {R"(not (emails.value eq "sc-pg-a04@pg.org") and userName sw "sc-pg-a0")",
       {"sc-pg-a01", "sc-pg-a02", "sc-pg-a03", "sc-pg-a05", "sc-pg-a06", "sc-pg-a07", "sc-pg-a08",
        "sc-pg-a09"}},
      {R"(emails.value eq "" and userName sw "sc-pg-")", {}},
      {R"(emails.value eq "sc-pg-none@pg.org")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const json::object list = List("/scim/v2/Users?filter=" + Encode(c.filter));
    EXPECT_EQ(Ids(list), c.ids);
    EXPECT_EQ(Total(list), static_cast<std::int64_t>(c.ids.size()));
  }
}

// Every account comes once, with its own rows, and the audit rows of a
// list are the page's: one "View" per row of each user returned.
TEST_F(ScimPagingTest, AccountsOfSeveralRowsAndIdsThatDifferInCase) {
  const json::object page =
      List("/scim/v2/Users?filter=" + Encode(R"(userName sw "sc-pg-")") + "&startIndex=13&count=2");
  struct Case {
    std::string id, display;
    std::vector<std::string> groups;
  };
  for (const Case& c :
       std::vector<Case>{{"sc-pg-Case", "upper", {"sc-pg-g1"}},
                         {"sc-pg-case", "lower", {"sc-pg-g2", "sc-pg-g3"}},
                         {"sc-pg-multi", "multi", {"sc-pg-g1", "sc-pg-g2", "sc-pg-g3"}}}) {
    SCOPED_TRACE(c.id);
    const json::object user = Find(page, c.id);
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(user.at("displayName"), json::value(c.display));
    EXPECT_EQ(Values(user, "groups"), c.groups);
  }
  // Audit rows: one "View" per row of the page's users, none for the
  // others; count=0 leaves none.
  const auto views = [](const std::string& id) {
    int n = 0;
    for (const AuditRow& row : AuditRows(id)) n += row.OpType == "View";
    return n;
  };
  struct Audited {
    std::string query;
    std::map<std::string, int> added;  // "View" rows added per account
  };
  const std::vector<Audited> lists = {
      {"&startIndex=13&count=2", {{"sc-pg-multi", 3}, {"sc-pg-a12", 0}, {"sc-pg-a01", 0}}},
      {"&count=0", {{"sc-pg-multi", 0}, {"sc-pg-a01", 0}}},
      {"&startIndex=2&count=1", {{"sc-pg-a01", 0}, {"sc-pg-a02", 1}, {"sc-pg-a03", 0}}},
  };
  for (const Audited& a : lists) {
    SCOPED_TRACE(a.query);
    std::map<std::string, int> before;
    for (const auto& [id, n] : a.added) before[id] = views(id);
    const std::int64_t rows_before = AuditCount();
    const json::object list =
        List("/scim/v2/Users?filter=" + Encode(R"(userName sw "sc-pg-")") + a.query);
    // One row per row of each account returned, Case 1 and case 2 among them.
    std::int64_t want = 0;
    for (const std::string& id : Ids(list)) {
      want += id == "sc-pg-multi" ? 3 : id == "sc-pg-case" ? 2 : 1;
    }
    EXPECT_TRUE(
        PollUntil([&] { return AuditCount() >= rows_before + want; }, std::chrono::seconds(10)));
    for (const auto& [id, n] : a.added) EXPECT_EQ(views(id) - before[id], n) << id;
    EXPECT_EQ(AuditCount(), rows_before + want);
  }
}

// A walk over the whole unfiltered list, in pages of 7: no account twice, and
// every one of the suite's once.
TEST_F(ScimPagingTest, AWalkOverEveryAccountSeesEachOnce) {
  std::map<std::string, int> seen;
  std::int64_t total = -1;
  std::int64_t pages = 0;
  for (std::int64_t start = 1; total < 0 || start <= total; start += 7) {
    const json::object page =
        List("/scim/v2/Users?startIndex=" + std::to_string(start) + "&count=7");
    if (total < 0) total = Total(page);
    ASSERT_EQ(Total(page), total) << "at " << start;
    const std::vector<std::string> ids = Ids(page);
    ASSERT_FALSE(ids.empty()) << "at " << start;
    for (const std::string& id : ids) ++seen[id];
    ASSERT_LT(++pages, 10000);
  }
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  for (const char* id :
       {"sc-pg-a01", "sc-pg-a07", "sc-pg-a12", "sc-pg-Case", "sc-pg-case", "sc-pg-multi"}) {
    EXPECT_EQ(seen[id], 1) << id;
  }
  EXPECT_GE(static_cast<std::int64_t>(seen.size()), total);
}

// externalId: in the lists, and as a filter answered through its index
// (eq, exact bytes) or in memory (the other operators).
TEST_F(ScimPagingTest, ExternalIdsInListsAndFilters) {
  const json::object users = List("/scim/v2/Users?filter=" + Encode(R"(userName sw "sc-pg-")"));
  const json::object groups =
      List("/scim/v2/Groups?filter=" + Encode(R"(displayName sw "sc-pg-g")"));
  struct Shown {
    const json::object& list;
    std::string id, external;
  };
  for (const Shown& s : std::vector<Shown>{{users, "sc-pg-a03", "ext-3"},
                                           {users, "sc-pg-case", "ext-case"},
                                           {users, "sc-pg-Case", "<none>"},
                                           {users, "sc-pg-a05", "<none>"},
                                           {users, "sc-pg-a04", "<none>"},
                                           {groups, "sc-pg-g2", "gext-2"},
                                           {groups, "sc-pg-g1", "<none>"}}) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(ExternalId(Find(s.list, s.id)), s.external);
  }
  struct Case {
    std::string path, filter;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"/scim/v2/Users", R"(externalId eq "ext-3")", {"sc-pg-a03"}},
      {"/scim/v2/Users", R"(externalId eq "ext-case")", {"sc-pg-case"}},
      {"/scim/v2/Users", R"(externalId eq "EXT-3")", {}},
      {"/scim/v2/Users", R"(externalId eq "ext-stale")", {}},
      {"/scim/v2/Users", R"(externalId eq "ext-gone")", {}},
      {"/scim/v2/Users", R"(externalId eq "ext-3" and userName sw "sc-pg-")", {"sc-pg-a03"}},
      {"/scim/v2/Users", R"(userName sw "sc-pg-b" and externalId eq "ext-3")", {}},
      {"/scim/v2/Users",
       R"(externalId eq "ext-3" and emails.value ew "@other.org")",
       {"sc-pg-a03"}},
      {"/scim/v2/Users",
       R"(externalId sw "ext-" and userName sw "sc-pg-")",
       {"sc-pg-a03", "sc-pg-case"}},
      {"/scim/v2/Users", R"(externalId pr and userName sw "sc-pg-")", {"sc-pg-a03", "sc-pg-case"}},
      {"/scim/v2/Users",
       R"(externalId eq "ext-3" or externalId eq "ext-case")",
       {"sc-pg-a03", "sc-pg-case"}},
      {"/scim/v2/Groups", R"(externalId eq "gext-2")", {"sc-pg-g2"}},
      {"/scim/v2/Groups", R"(externalId eq "GEXT-2")", {}},
      {"/scim/v2/Groups", R"(externalId pr and displayName sw "sc-pg-")", {"sc-pg-g2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.filter);
    const json::object list = List(c.path + "?filter=" + Encode(c.filter));
    EXPECT_EQ(Ids(list), c.ids);
    EXPECT_EQ(Total(list), static_cast<std::int64_t>(c.ids.size()));
    for (const std::string& id : c.ids) EXPECT_NE(ExternalId(Find(list, id)), "<none>") << id;
  }
}

// Roles in pages by name, with their members only when the reply shows them.
TEST_F(ScimPagingTest, PagesOfGroupsWithAndWithoutMembers) {
  const std::string filter = "?filter=" + Encode(R"(displayName sw "sc-pg-")");
  CheckPages("/scim/v2/Groups", R"(displayName sw "sc-pg-")",
             {{"the start", "&count=2", {"sc-pg-e1", "sc-pg-e2"}, 7},
              {"the middle", "&startIndex=4&count=2", {"sc-pg-e4", "sc-pg-g1"}, 7},
              {"the end", "&startIndex=6&count=5", {"sc-pg-g2", "sc-pg-g3"}, 7},
              {"beyond the end", "&startIndex=8&count=5", {}, 7},
              {"count=0", "&count=0", {}, 7}});
  struct Case {
    const char* name;
    std::string query;
    std::map<std::string, std::vector<std::string>> members;  // of each group returned
    bool shown;
  };
  const std::vector<Case> cases = {
      {"members shown",
       "&startIndex=4&count=4",
       {{"sc-pg-e4", {}},
        {"sc-pg-g1", {"sc-pg-Case", "sc-pg-multi"}},
        {"sc-pg-g2", {"sc-pg-case", "sc-pg-multi"}},
        {"sc-pg-g3", {"sc-pg-case", "sc-pg-multi"}}},
       true},
      {"members excluded",
       "&startIndex=5&count=2&excludedAttributes=members",
       {{"sc-pg-g1", {}}, {"sc-pg-g2", {}}},
       false},
      {"other attributes asked for",
       "&startIndex=5&count=1&attributes=displayName",
       {{"sc-pg-g1", {}}},
       false},
      {"members asked for",
       "&startIndex=6&count=1&attributes=members",
       {{"sc-pg-g2", {"sc-pg-case", "sc-pg-multi"}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object list = List("/scim/v2/Groups" + filter + c.query);
    std::map<std::string, std::vector<std::string>> got;
    for (const std::string& id : Ids(list)) {
      const json::object group = Find(list, id);
      got[id] = Values(group, "members");
      // A group with members that does not show them has no version either.
      const json::value* meta = group.if_contains("meta");
      if (!c.shown && meta != nullptr && meta->is_object()) {
        EXPECT_FALSE(meta->as_object().contains("version")) << id;
      }
    }
    EXPECT_EQ(got, c.members);
  }
}

// A walk in pages of `count` while accounts are created and deleted through
// the agent between pages: each page reads on from the end of the one
// before, so an account is never seen twice (read at an offset, a creation
// behind the position would show the account before it again) and none that
// stays is missed (a deletion behind it would skip one). Each case has its
// own filter (a `ne` term of its name), so no walk reads on from another's
// page.
TEST_F(ScimPagingTest, AWalkSeesEachAccountOnceWhileAccountsComeAndGo) {
  const std::vector<std::string> fixture = {"sc-pg-a01",  "sc-pg-a02",  "sc-pg-a03",  "sc-pg-a04",
                                            "sc-pg-a05",  "sc-pg-a06",  "sc-pg-a07",  "sc-pg-a08",
                                            "sc-pg-a09",  "sc-pg-a10",  "sc-pg-a11",  "sc-pg-a12",
                                            "sc-pg-Case", "sc-pg-case", "sc-pg-multi"};
  struct Change {
    int after_page;  // 1-based: made after this page was read
    bool add;        // created, else deleted
    std::string id;
  };
  struct Case {
    const char* name;
    std::int64_t count;
    std::vector<Change> changes;
    std::vector<std::string> added_seen;   // created accounts the walk sees
    std::vector<std::string> gone_unseen;  // deleted accounts it never sees
  };
  const std::vector<Case> cases = {
      {"a creation behind the position", 3, {{1, true, "sc-pg-a00"}}, {}, {}},
      {"a deletion behind the position", 3, {{1, false, "sc-pg-a02"}}, {}, {}},
      {"creations and deletions behind it over several pages",
       2,
       {{1, true, "sc-pg-a000"},
        {2, false, "sc-pg-a01"},
        {3, true, "sc-pg-a001"},
        {4, false, "sc-pg-a05"}},
       {},
       {}},
      {"a creation and a deletion ahead of it",
       3,
       {{2, true, "sc-pg-a095"}, {2, false, "sc-pg-a11"}},
       {"sc-pg-a095"},
       {"sc-pg-a11"}},
      {"pages of one, across ids that differ only in letter case",
       1,
       {{12, true, "sc-pg-a0"}, {13, false, "sc-pg-a12"}, {13, true, "sc-pg-zz"}},
       {"sc-pg-zz"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Seed();
    if (HasFatalFailure()) return;
    const std::string filter = "?filter=" + Encode(std::string(R"(userName sw "sc-pg-" and )") +
                                                   R"(userName ne ")" + c.name + "\"");
    std::map<std::string, int> seen;
    int page = 0;
    for (std::int64_t start = 1;; start += c.count) {
      const json::object list =
          List("/scim/v2/Users" + filter + "&startIndex=" + std::to_string(start) +
               "&count=" + std::to_string(c.count));
      const std::vector<std::string> ids = Ids(list);
      if (ids.empty()) break;
      for (const std::string& id : ids) ++seen[id];
      ++page;
      ASSERT_LT(page, 100);
      for (const Change& change : c.changes) {
        if (change.after_page != page) continue;
        if (change.add) {
          AddUser(change.id);
        } else {
          DeleteUser(change.id);
        }
      }
    }
    std::map<std::string, int> want;
    for (const std::string& id : fixture) want[id] = 1;
    for (const std::string& id : c.added_seen) want[id] = 1;
    for (const std::string& id : c.gone_unseen) want.erase(id);
    EXPECT_EQ(seen, want);
  }
}

// The page at one startIndex asked twice, an account created before it in
// between: the second request has no page that ended just before it to read
// on from, and gets the page at its offset; the walk then goes on from there.
TEST_F(ScimPagingTest, APageAskedAgainAfterACreationIsAtItsOffset) {
  const std::string filter = "/scim/v2/Users?filter=" + Encode(R"(userName sw "sc-pg-a")");
  struct Step {
    const char* name;
    std::string add;  // created through the agent before the request
    std::int64_t start;
    std::vector<std::string> ids;
    std::int64_t total;
  };
  const std::vector<Step> steps = {
      {"the first page", "", 1, {"sc-pg-a01", "sc-pg-a02", "sc-pg-a03"}, 12},
      {"the next page", "", 4, {"sc-pg-a04", "sc-pg-a05", "sc-pg-a06"}, 12},
      {"the same page after a creation before it",
       "sc-pg-a00",
       4,
       {"sc-pg-a03", "sc-pg-a04", "sc-pg-a05"},
       13},
      {"the page after that one", "", 7, {"sc-pg-a06", "sc-pg-a07", "sc-pg-a08"}, 13},
      {"again the same page", "", 7, {"sc-pg-a06", "sc-pg-a07", "sc-pg-a08"}, 13},
      {"the first page again", "", 1, {"sc-pg-a00", "sc-pg-a01", "sc-pg-a02"}, 13},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.add.empty()) AddUser(s.add);
    const json::object list = List(filter + "&startIndex=" + std::to_string(s.start) + "&count=3");
    EXPECT_EQ(Ids(list), s.ids);
    EXPECT_EQ(Total(list), s.total);
  }
}

// totalResults right after a creation, change or deletion through the
// agent, with the same list counted just before it: the change is in the
// total at once, with count=0 and with a page.
TEST_F(ScimPagingTest, TotalsFollowWritesThroughTheAgent) {
  struct Case {
    const char* name;
    std::string path, filter;
    std::function<void()> change;
    std::int64_t before, after;
  };
  const std::vector<Case> cases = {
      {"a user created", "/scim/v2/Users", R"(userName sw "sc-pg-")", [] { AddUser("sc-pg-new"); },
       14, 15},
      {"a user deleted", "/scim/v2/Users", R"(userName sw "sc-pg-")",
       [] { DeleteUser("sc-pg-a07"); }, 15, 14},
      {"a user renamed", "/scim/v2/Users", R"(displayName eq "sc-pg-renamed")",
       [] {
         EXPECT_EQ(Send("PATCH", "/scim/v2/Users/sc-pg-a01",
                        R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],)"
                        R"("Operations":[{"op":"replace","path":"displayName",)"
                        R"("value":"sc-pg-renamed"}]})"),
                   200);
       },
       0, 1},
      {"a group created", "/scim/v2/Groups", R"(displayName sw "sc-pg-")",
       [] {
         EXPECT_EQ(Send("POST", "/scim/v2/Groups",
                        R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],)"
                        R"("displayName":"sc-pg-new"})"),
                   201);
       },
       7, 8},
      {"a group deleted", "/scim/v2/Groups", R"(displayName sw "sc-pg-")",
       [] { EXPECT_EQ(Send("DELETE", "/scim/v2/Groups/sc-pg-e3"), 204); }, 8, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = c.path + "?filter=" + Encode(c.filter);
    EXPECT_EQ(Total(List(list + "&count=0")), c.before);
    EXPECT_EQ(Total(List(list + "&count=2")), c.before);
    c.change();
    EXPECT_EQ(Total(List(list + "&count=0")), c.after);
    EXPECT_EQ(Total(List(list + "&count=2")), c.after);
  }
}

// A page that follows a page of another list at the same startIndex: it is
// read at its own offset under its own conditions, with its own total.
TEST_F(ScimPagingTest, PagesOfDifferentListsDoNotReadOnFromEachOther) {
  struct Case {
    const char* name;
    std::string first;   // read at startIndex 1, count 2
    std::string second;  // then at startIndex 3, count 2
    std::vector<std::string> ids;
    std::int64_t total;
  };
  const std::vector<Case> cases = {
      {"another parameter",
       "/scim/v2/Users?filter=" + Encode(R"(userName sw "sc-pg-a0")"),
       "/scim/v2/Users?filter=" + Encode(R"(userName sw "sc-pg-a1")"),
       {"sc-pg-a12"},
       3},
      {"a condition more",
       "/scim/v2/Users?filter=" + Encode(R"(userName sw "sc-pg-a")"),
       "/scim/v2/Users?filter=" + Encode(R"(userName sw "sc-pg-a" and userName ne "sc-pg-a01")"),
       {"sc-pg-a04", "sc-pg-a05"},
       11},
      {"a condition less",
       "/scim/v2/Users?filter=" + Encode(R"(userName sw "sc-pg-a" and userName ne "sc-pg-a02")"),
       "/scim/v2/Users?filter=" + Encode(R"(userName sw "sc-pg-a")"),
       {"sc-pg-a03", "sc-pg-a04"},
       12},
      {"the other resource type",
       "/scim/v2/Groups?filter=" + Encode(R"(displayName sw "sc-pg-e")"),
       "/scim/v2/Groups?filter=" + Encode(R"(displayName sw "sc-pg-g")"),
       {"sc-pg-g3"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object first = List(c.first + "&startIndex=1&count=2");
    EXPECT_EQ(Ids(first).size(), 2u);
    const json::object second = List(c.second + "&startIndex=3&count=2");
    EXPECT_EQ(Ids(second), c.ids);
    EXPECT_EQ(Total(second), c.total);
  }
}

}  // namespace
}  // namespace zandrel::test
