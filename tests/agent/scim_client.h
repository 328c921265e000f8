#pragma once
// A SCIM client for the agent tests of provisioning (active, externalId,
// members): requests with JSON bodies built as values, replies read as JSON,
// and the stored rows a case looks at. The suite's agent is ScimAgentTest's.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "agent/scim_agent.h"

namespace zandrel::test {

class ScimClientTest : public ScimAgentTest {
 protected:
  static constexpr const char* kUsers = "/scim/v2/Users";
  static constexpr const char* kGroups = "/scim/v2/Groups";

  // One request with the bearer token; `body` is sent unless it is null.
  // `headers` are more header lines, each ending in "\r\n".
  static Reply Send(const std::string& method, const std::string& target,
                    const boost::json::value& body = nullptr, const std::string& headers = "") {
    const std::string text = body.is_null() ? "" : boost::json::serialize(body);
    const std::string all = std::string("Authorization: Bearer ") + kScimToken +
                            "\r\nContent-Type: application/scim+json\r\n" + headers;
    return Exchange(agent_->Port(), MakeRequest(method, target, text, all), agent_->Host());
  }
  // The reply's body as an object; empty when it is none.
  static boost::json::object Json(const Reply& r) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    return !ec && v.is_object() ? v.as_object() : boost::json::object{};
  }

  static boost::json::object NewUser(const std::string& id, boost::json::object more = {}) {
    more["schemas"] = boost::json::array{"urn:ietf:params:scim:schemas:core:2.0:User"};
    more["userName"] = id;
    return more;
  }
  static boost::json::object NewGroup(const std::string& name,
                                      std::initializer_list<std::string> members = {},
                                      boost::json::object more = {}) {
    more["schemas"] = boost::json::array{"urn:ietf:params:scim:schemas:core:2.0:Group"};
    more["displayName"] = name;
    boost::json::array list;
    for (const std::string& m : members) list.push_back(boost::json::object{{"value", m}});
    if (members.size() > 0) more["members"] = std::move(list);
    return more;
  }
  // A PatchOp body of `operations`.
  static boost::json::object PatchOf(boost::json::array operations) {
    return boost::json::object{
        {"schemas", boost::json::array{"urn:ietf:params:scim:api:messages:2.0:PatchOp"}},
        {"Operations", std::move(operations)}};
  }

  // The distinct account ids of the rows of role `group`, in order.
  std::vector<std::string> MembersOf(const std::string& group) {
    return Column("select distinct account_id from `user` where group_name=? order by account_id",
                  group);
  }
  // The number of `user` rows of account `id` (exactly that id).
  std::string RowsOf(const std::string& id) {
    const auto n = Column("select count(*) from `user` where binary account_id=?", id);
    return n.empty() ? "" : n.front();
  }
  // The stored externalId of a resource, or "<none>".
  std::string StoredExternalId(const std::string& type, const std::string& id) {
    auto rows = pool_->Query(
        "select external_id from zandrel_external_id where resource_type=? and resource_id=?", type,
        id);
    if (!rows) return rows.Err().Text();
    return rows->rows.empty() ? "<none>" : rows->rows.front().At(0).value_or("<NULL>");
  }
};

}  // namespace zandrel::test
