// api/openapi.yaml against the route table: the same method and path pairs,
// and the token scheme exactly on the routes behind the token check.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include "main/routes.h"

namespace zandrel::app {
namespace {

constexpr const char* kDescription = ZANDREL_SOURCE_DIR "/api/openapi.yaml";

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "METHOD path" of each operation, and whether it requires AccessToken.
std::map<std::string, bool> Operations(const YAML::Node& doc) {
  static const std::set<std::string> kMethods = {"get",   "put",     "post", "delete",
                                                 "patch", "options", "head", "trace"};
  std::map<std::string, bool> out;
  for (const auto& path : doc["paths"]) {
    for (const auto& op : path.second) {
      const std::string method = op.first.as<std::string>();
      if (!kMethods.contains(method)) continue;
      bool token = false;
      for (const auto& requirement : op.second["security"]) {
        token = token || requirement["AccessToken"].IsDefined();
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

  FillRoutes();
  std::map<std::string, bool> routed;
  // The only route middleware is the token check.
  for (const Router& r : routers) routed[r.Method + " " + r.Pattern] = bool(r.Middleware);
  ASSERT_FALSE(routed.empty());

  for (const auto& [route, token] : routed) {
    SCOPED_TRACE(route);
    const auto found = described.find(route);
    if (found == described.end()) {
      ADD_FAILURE() << "routed but not described in api/openapi.yaml";
      continue;
    }
    EXPECT_EQ(found->second, token) << "AccessToken security differs from the token check";
  }
  for (const auto& [operation, token] : described) {
    EXPECT_TRUE(routed.contains(operation)) << operation << ": described but not routed";
  }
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
