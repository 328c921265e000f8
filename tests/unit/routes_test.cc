// The agent's mux answers by itself an unknown path (404) and a known path
// with another method (405): the JSON error form with the cross-origin fields.
#include "main/routes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/cross_origin.h"

namespace zandrel::app {
namespace {

TEST(AgentMux, NotFoundAndMethodNotAllowedReplies) {
  const std::vector<Router> table = {
      {"POST", "/echo", [](http::ResponseWriter& w, http::Request&) { w.Write("ran"); }},
  };
  const http::Mux mux = NewRouter(table);
  struct Case {
    std::string name, method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"unknown path", "GET", "/nothing", 404,
       R"({"error":{"errorCode":"1","errorInfo":"The requested URI does not exist"}})"},
      {"wrong method", "DELETE", "/echo", 405,
       R"({"error":{"errorCode":"1","errorInfo":"Method not allowed"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    http::ResponseWriter w;
    mux.Serve(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    const http::Headers& h = w.Header();
    EXPECT_EQ(h.Get("content-type"), "application/json;charset=UTF-8");
    test::ExpectCrossOrigin(h);
  }
}

}  // namespace
}  // namespace zandrel::app
