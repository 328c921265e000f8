#pragma once
// A fixture for the tests of the agent's database module (store/db.h) on the
// program's shared server: the module set up and connected once per test,
// an io_context whose share of the pool stays between the test's calls, and
// a blocking pool of the test's own for its checks.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <utility>

#include "platform/run_task.h"
#include "store/db.h"
#include "support/mysql/pool.h"
#include "support/shared_mariadb.h"

namespace zandrel::store::store_testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::ResetDbForTest();
    mysql::Settings s = test::SharedDb().Settings();
    store::SetDbSettings(s);
    ::testing::internal::CaptureStdout();
    auto started = store::InitDB();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    // The checks read through a blocking pool of their own.
    auto pool = mysql::Pool::Open(s, {});
    ASSERT_TRUE(pool.Ok()) << pool.Err().Text();
    pool_ = *pool;
  }
  void TearDown() override { store::ResetDbForTest(); }

  // The Task made by `make()`, on this test's io_context.
  template <class Make>
  auto Run(Make make) {
    return RunTask(io_, std::move(make));
  }

  boost::asio::io_context io_{1};
  std::shared_ptr<mysql::Pool> pool_;
};

}  // namespace zandrel::store::store_testing
