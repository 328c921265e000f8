// api/openapi.yaml against the route table: the same method and path pairs,
// the token scheme exactly on the routes behind the token check, and the
// JSON of text/plain replies described as such.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "main/routes.h"

namespace zandrel::app {
namespace {

constexpr const char* kDescription = ZANDREL_SOURCE_DIR "/api/openapi.yaml";

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "METHOD path" of each operation, and whether it requires AccessToken (or,
// with `scheme`, that security scheme).
std::map<std::string, bool> Operations(const YAML::Node& doc,
                                       const std::string& scheme = "AccessToken") {
  static const std::set<std::string> kMethods = {"get",   "put",     "post", "delete",
                                                 "patch", "options", "head", "trace"};
  std::map<std::string, bool> out;
  for (const auto& path : doc["paths"]) {
    for (const auto& op : path.second) {
      const std::string method = op.first.as<std::string>();
      if (!kMethods.contains(method)) continue;
      bool token = false;
      for (const auto& requirement : op.second["security"]) {
        token = token || requirement[scheme].IsDefined();
      }
      out[Upper(method) + " " + path.first.as<std::string>()] = token;
    }
  }
  return out;
}

TEST(OpenApi, DescribesExactlyTheRouteTable) {
  YAML::Node doc;
  ASSERT_NO_THROW(doc = YAML::LoadFile(kDescription)) << kDescription;
  ASSERT_TRUE(doc["openapi"].as<std::string>("").starts_with("3.1")) << "not OpenAPI 3.1";
  const std::map<std::string, bool> described = Operations(doc);

  const std::map<std::string, bool> bearer = Operations(doc, "ScimBearer");

  FillRoutes();
  AddScimRoutes({std::string(64, 'a')});  // routed only when scim.bearerTokens lists a digest
  std::map<std::string, bool> routed;
  std::set<std::string> scim;
  // The route middleware are the token check and, under /scim/v2, the bearer check.
  for (const Router& r : routers) {
    const std::string route = r.Method + " " + r.Pattern;
    if (r.Pattern.starts_with("/scim/v2/")) {
      scim.insert(route);
      EXPECT_TRUE(bool(r.Middleware)) << route << ": no bearer check";
      routed[route] = false;
    } else {
      routed[route] = bool(r.Middleware);
    }
  }
  ASSERT_FALSE(routed.empty());
  ASSERT_FALSE(scim.empty());

  for (const auto& [route, token] : routed) {
    SCOPED_TRACE(route);
    const auto found = described.find(route);
    if (found == described.end()) {
      ADD_FAILURE() << "routed but not described in api/openapi.yaml";
      continue;
    }
    EXPECT_EQ(found->second, token) << "AccessToken security differs from the token check";
    EXPECT_EQ(bearer.at(route), scim.contains(route))
        << "ScimBearer security differs from the bearer check";
  }
  for (const auto& [operation, token] : described) {
    EXPECT_TRUE(routed.contains(operation)) << operation << ": described but not routed";
  }
}

// Replies labelled text/plain carry JSON: the document must describe them as
// a string of JSON with the schema of the JSON inside, never as an object
// (a validating client reads a text/plain body as a string).
TEST(OpenApi, TextRepliesAreStringsOfJson) {
  const YAML::Node doc = YAML::LoadFile(kDescription);
  std::vector<std::pair<std::string, YAML::Node>> responses;
  for (const auto& path : doc["paths"]) {
    for (const auto& op : path.second) {
      if (!op.second.IsMap()) continue;
      for (const auto& response : op.second["responses"]) {
        responses.emplace_back(op.first.as<std::string>() + " " + path.first.as<std::string>() +
                                   " " + response.first.as<std::string>(),
                               response.second);
      }
    }
  }
  for (const auto& response : doc["components"]["responses"]) {
    responses.emplace_back("components/responses/" + response.first.as<std::string>(),
                           response.second);
  }
  int text = 0;
  for (const auto& [where, response] : responses) {
    for (const auto& content : response["content"]) {
      const std::string media = content.first.as<std::string>();
      if (!media.starts_with("text/plain")) continue;
      SCOPED_TRACE(where + " " + media);
      ++text;
      const YAML::Node schema = content.second["schema"];
      EXPECT_EQ(schema["type"].as<std::string>(""), "string");
      EXPECT_EQ(schema["contentMediaType"].as<std::string>(""), "application/json");
      const YAML::Node inner = schema["contentSchema"];
      EXPECT_TRUE(inner.IsDefined() && inner.IsMap()) << "no contentSchema for the JSON inside";
    }
  }
  EXPECT_GT(text, 0) << "no text/plain reply found: the walk above no longer fits the document";
}

TEST(OpenApi, TokenSchemeIsTheAccessTokenHeader) {
  const YAML::Node doc = YAML::LoadFile(kDescription);
  const YAML::Node scheme = doc["components"]["securitySchemes"]["AccessToken"];
  ASSERT_TRUE(scheme.IsMap());
  EXPECT_EQ(scheme["type"].as<std::string>(""), "apiKey");
  EXPECT_EQ(scheme["in"].as<std::string>(""), "header");
  EXPECT_EQ(scheme["name"].as<std::string>(""), "AccessToken");
}

}  // namespace
}  // namespace zandrel::app
