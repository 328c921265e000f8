/*
 * Starts one server before the tests and publishes a pointer to it, which SharedDb may follow only
 * between SetUp and TearDown.
 */
#include "support/shared_mariadb.h"

namespace zandrel::test {
namespace {
MariaDb* shared = nullptr;  // set while the environment's server runs
}

void SharedMariaDbEnvironment::SetUp() {
  std::string error;
  server_ = MariaDb::Start(MariaDbOptions{}, error);
  ASSERT_NE(server_, nullptr) << error;
  shared = server_.get();
}

void SharedMariaDbEnvironment::TearDown() {
  // Cleared first, so it never dangles.
  shared = nullptr;
  server_.reset();
}

MariaDb& SharedDb() { return *shared; }

}  // namespace zandrel::test
