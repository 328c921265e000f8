/*
 * Drives the mux through its two entry points. Serve takes a request from path cleaning and route
 * lookup through the middleware to the handler, while Admit stops short of the handler and hands
 * it back with the route's lane, body limit and busy reply. Handlers and middleware in the
 * fixtures append their names to a list, so a test can compare what ran and in which order. Routes
 * are registered in SetUp before a request is served, and the list is cleared between requests on
 * one fixture.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace zandrel::http {
namespace {

// A mux over a small table of its own, recording which handler ran.
struct RouterFixture : ::testing::Test {
  std::vector<std::string> ran;
  Mux router;

  // The handler records its name and, when the route bound a variable "id", the value after a
  // colon: "one" for /users/abc gives "one:abc". It captures the fixture, so it must not outlive
  // it.
  Handler Named(std::string name) {
    return [this, name](ResponseWriter& w, Request& r) {
      ran.push_back(name + (r.Var("id").empty() ? "" : ":" + std::string(r.Var("id"))));
    };
  }

  void SetUp() override {
    router.SetNotFound([this](ResponseWriter& w, Request&) {
      ran.push_back("404");
      w.WriteHeader(404);
    });
    router.SetMethodNotAllowed([this](ResponseWriter& w, Request&) {
      ran.push_back("405");
      w.WriteHeader(405);
    });
    // Records "trace" before passing the request on. The 404 and 405 rows below lack that entry,
    // which shows that this middleware wraps matched routes and not the two fallback handlers.
    router.Use([this](Handler next) {
      return [this, next](ResponseWriter& w, Request& r) {
        ran.push_back("trace");
        next(w, r);
      };
    });
    router.Handle("POST", "/v1/login", Named("login"));
    // Registered ahead of "/users", yet GET /users must still reach "list": the pattern needs a
    // second segment to bind.
    router.Handle("GET", "/users/{id}", Named("one"));
    router.Handle("GET", "/users", Named("list"));
    router.Handle("POST", "/users", Named("create"));
    router.Handle("POST", "/test", Named("test"));
  }

  std::pair<std::vector<std::string>, ResponseWriter> Run(std::string method, std::string path,
                                                          std::string query = "") {
    // Leaves the list with this request's entries alone; the returned pair holds copies, so a
    // later call does not change them.
    ran.clear();
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    ResponseWriter w;
    router.Serve(w, r);
    return {ran, w};
  }
};

TEST_F(RouterFixture, Dispatch) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name, method, path;
    V want;
  };
  const Case cases[] = {
      {"route variable", "GET", "/users/abc", {"trace", "one:abc"}},
      {"variable with encoded slash decoded is two segments", "GET", "/users/a/b", {"404"}},
      {"list", "GET", "/users", {"trace", "list"}},
      {"same path other method", "POST", "/users", {"trace", "create"}},
      {"trailing slash is another path", "GET", "/users/", {"404"}},
      {"wrong method", "GET", "/v1/login", {"405"}},
      {"HEAD is not GET", "HEAD", "/users", {"405"}},
      {"unknown method", "PATCH", "/users", {"405"}},
      {"lower-case method", "get", "/users", {"405"}},
      {"unknown path", "GET", "/nothing", {"404"}},
      {"prefix only", "GET", "/user", {"404"}},
      {"DELETE test", "DELETE", "/test", {"405"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.method, c.path).first, c.want);
  }
}

// The empty list shows that the redirect is decided before routing: neither "trace" nor "404" is
// recorded. "/users//" goes to "/users/", a path without a route, and is still answered with 301
// and not 404.
TEST_F(RouterFixture, RedirectsUncleanPaths) {
  struct Case {
    std::string name, path, query, location;
  };
  const Case cases[] = {
      {"doubled slash", "//test", "", "/test"},
      {"dot segment", "/users/./abc", "", "/users/abc"},
      {"dot-dot segment", "/users/x/../abc", "a=1", "/users/abc?a=1"},
      {"trailing slash kept", "/users//", "", "/users/"},
      {"not rooted", "users", "", "/users"},
      {"empty", "", "", "/"},
      {"space escaped", "//a b", "", "/a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ran, w] = Run("GET", c.path, c.query);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(w.Status(), 301);
    EXPECT_EQ(w.Header().Get("Location"), c.location);
  }
}

TEST(CleanPath, Cases) {
  // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a". A trailing
  // slash survives cleaning, except where the result is the root itself.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},     {"/a/b", "/a/b"}, {"/a/b/", "/a/b/"}, {"/../a", "/a"},
      {"/a/..", "/"}, {"/a/../", "/"},  {"a/b", "/a/b"},    {"///", "/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

// Admission runs the mux-wide middleware, then the route's own, on the
// header alone; the handler is left to the caller, with the route's lane and
// body limit.
struct AdmissionFixture : ::testing::Test {
  std::vector<std::string> ran;
  Mux mux;

  // Builds a middleware that records its name and then either calls the next handler or, with pass
  // false, answers 401 without calling it, which ends the chain there.
  Middleware Step(std::string name, bool pass = true) {
    return [this, name, pass](Handler next) -> Handler {
      return [this, name, pass, next](ResponseWriter& w, Request& r) {
        ran.push_back(name);
        if (pass) return next(w, r);
        w.WriteHeader(401);
      };
    };
  }
  Handler Named(std::string name) {
    return [this, name](ResponseWriter&, Request&) { ran.push_back(name); };
  }

  void SetUp() override {
    mux.Use(Step("trace"));
    // Each handler bears the name of its path without the slash; the admission test relies on this
    // to check which handler it was given.
    mux.Handle("POST", "/open", Named("open"), {Step("check"), Lane::kInline, 8192, {}});
    mux.Handle("POST", "/shut", Named("shut"), {Step("check", false), Lane::kWorker, 64, {}});
    mux.Handle("GET", "/out", Named("out"), {{}, Lane::kOutbound, 32, Named("busy")});
  }
};

TEST_F(AdmissionFixture, MiddlewareDecidesBeforeTheHandler) {
  struct Case {
    std::string name, method, path;
    std::vector<std::string> ran;
    bool admitted;
    Lane lane;
    std::uint64_t limit;
    int status;
  };
  // Rows that are not admitted leave the loop before lane and limit are compared, so the values
  // given for them there are fillers.
  const Case cases[] = {
      {"admitted after both steps",
       "POST",
       "/open",
       {"trace", "check"},
       true,
       Lane::kInline,
       8192,
       200},
      {"refused by the route's step",
       "POST",
       "/shut",
       {"trace", "check"},
       false,
       Lane::kWorker,
       0,
       401},
      {"route without its own step", "GET", "/out", {"trace"}, true, Lane::kOutbound, 32, 200},
      {"unknown path: no middleware", "GET", "/none", {}, false, Lane::kWorker, 0, 404},
      {"wrong method: no middleware", "GET", "/open", {}, false, Lane::kWorker, 0, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    Request r;
    r.method = c.method;
    r.path = c.path;
    ResponseWriter w;
    Admission a = mux.Admit(w, r);
    // The status of an admitted row is still the writer's initial 200 at this point, as the
    // middleware only passed the request on.
    EXPECT_EQ(ran, c.ran);  // the handler itself has not run
    EXPECT_EQ(a.Admitted(), c.admitted);
    EXPECT_EQ(w.Status(), c.status);
    // The handler is run by hand below. std::get throws unless the admission holds a plain
    // handler, so that is checked as well.
    if (!c.admitted) continue;
    EXPECT_EQ(a.lane, c.lane);
    EXPECT_EQ(a.body_limit, c.limit);
    (*std::get<const Handler*>(a.run))(w, r);
    EXPECT_EQ(ran.back(), c.path.substr(1));
  }
  Request r;
  r.method = "GET";
  r.path = "/out";
  ResponseWriter w;
  // "/out" is the route given a busy handler. Admit returns it without running it, and the caller
  // decides whether to call it in place of the handler.
  Admission a = mux.Admit(w, r);
  ASSERT_NE(a.busy, nullptr);
  (*a.busy)(w, r);
  EXPECT_EQ(ran.back(), "busy");
}

// Serve is expected to do what Admit does and then run the handler, but only if the middleware let
// the request through: "/shut" stops after "check".
TEST_F(AdmissionFixture, ServeRunsBothPhases) {
  struct Case {
    std::string path;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"/open", {"trace", "check", "open"}},
      {"/shut", {"trace", "check"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ran.clear();
    Request r;
    r.method = "POST";
    r.path = c.path;
    ResponseWriter w;
    mux.Serve(w, r);
    EXPECT_EQ(ran, c.ran);
  }
}

}  // namespace
}  // namespace zandrel::http
