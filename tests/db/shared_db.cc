#include "db/shared_db.h"

#include <gtest/gtest.h>

#include <memory>

namespace zandrel::test {
namespace {

MariaDb* shared = nullptr;

class SharedDbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    server_ = MariaDb::Start(MariaDbOptions{}, error);
    ASSERT_NE(server_, nullptr) << error;
    shared = server_.get();
  }
  void TearDown() override {
    shared = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<MariaDb> server_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SharedDbEnvironment);

}  // namespace

MariaDb& SharedDb() { return *shared; }

}  // namespace zandrel::test
