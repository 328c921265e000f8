#pragma once
// One throw-away MariaDB server shared by every test of a test program,
// started before the first test and stopped after the last. A program that
// wants it registers the environment once, in one of its files:
//
//   [[maybe_unused]] auto* const env =
//       ::testing::AddGlobalTestEnvironment(new test::SharedMariaDbEnvironment);
#include <gtest/gtest.h>

#include <memory>

#include "support/mariadb.h"

namespace zandrel::test {

class SharedMariaDbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<MariaDb> server_;
};

// The shared server; valid while tests run.
MariaDb& SharedDb();

}  // namespace zandrel::test
