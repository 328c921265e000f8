// The listen address made of the settings' address and port.
#include <gtest/gtest.h>

#include "main/listen.h"

namespace zandrel {
namespace {

TEST(ListenAddress, Forms) {
  EXPECT_EQ(app::ListenAddress("10.1.1.5", "::1", "8090"), "10.1.1.5:8090");
  EXPECT_EQ(app::ListenAddress("", "::1", "8090"), "[::1]:8090");
  EXPECT_EQ(app::ListenAddress("", "", "8090"), "[]:8090");
  EXPECT_EQ(app::ListenAddress("10.1.1.5", "", ""), "10.1.1.5:");
}

}  // namespace
}  // namespace zandrel
