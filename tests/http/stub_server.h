#pragma once
// The server the front and thread tests run: a real http::Server on loopback
// over a route table of the test's own, with the stand-ins of stub_app.h for
// everything else. It keeps the server's report lines and holds handlers at
// its gate.
//
// A test's server derives from it. Its constructor builds the routes (which
// may use its own members) and calls Listen; its destructor calls Close
// before its own members go, so no handler can still run on them.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server_testing.h"
#include "http/stub_app.h"
#include "platform/http/server.h"

namespace zandrel::test {

class StubServer {
 public:
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  unsigned short Port() const { return server_->Port(); }
  http::Server& Server() { return *server_; }
  // Every line the server reported so far, in order.
  std::vector<std::string> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  Gate gate;
  std::string listen_error;  // empty once the server listens

 protected:
  StubServer() = default;
  ~StubServer() { Close(); }

  // Builds the server over `routes` and listens on a free loopback port;
  // options without an error reply get the stand-in one. Neither starts nor
  // runs the server.
  void Listen(std::vector<Route> routes, http::ServerOptions options) {
    routes_ = std::move(routes);
    mux_ = StubMux(routes_);
    if (!options.error_reply) options.error_reply = StubErrorReply;
    options.report = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(line);
    };
    server_ = std::make_unique<http::Server>(mux_, options);
    if (auto listening = server_->Listen("127.0.0.1:"); !listening) {
      listen_error = listening.Err().Text();
    }
  }
  // Lets every held handler go (none may still wait when the server joins
  // its threads), then destroys the server.
  void Close() {
    gate.Open();
    server_.reset();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::vector<Route> routes_;
  http::Mux mux_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace zandrel::test
