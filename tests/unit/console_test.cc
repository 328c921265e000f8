// Lines on standard output: outside text in them escaped and cut.
#include "log/console.h"

#include <gtest/gtest.h>

#include <string>

namespace zandrel::log {
namespace {

TEST(PrintLine, WritesOneEscapedLine) {
  ::testing::internal::CaptureStdout();
  PrintLine("accid: " + Printable("x\r\n连接数据库成功"));
  PrintLine(std::string(kLineLimit + 10, 'z'));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "accid: x\\r\\n连接数据库成功\n" + std::string(kLineLimit, 'z') +
                     "...(10 more bytes)\n");
}

}  // namespace
}  // namespace zandrel::log
