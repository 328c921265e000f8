// Every db_tests case uses the program's one MariaDB server. Tests that change
// rows use names of their own so that they do not meet each other.
#include "support/shared_mariadb.h"

namespace {
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new zandrel::test::SharedMariaDbEnvironment);
}
