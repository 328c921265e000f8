// The start-up check of the TLS key's mode: the service's group may read the
// key, as the package installs its settings; others may not.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "main/listen.h"
#include "support/agent.h"
#include "support/tls.h"

namespace zandrel::app {
namespace {

TEST(TlsKeyMode, WarnedOnlyWhenOthersMayReadIt) {
  test::TempDir dir;
  test::TestPki pki;
  std::string error;
  ASSERT_TRUE(test::MakeTestPki(dir.Path(), pki, error)) << error;
  struct Case {
    mode_t mode;
    bool warned;
  };
  const Case cases[] = {{0600, false}, {0640, false}, {0644, true}, {0604, true}, {0660, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    ASSERT_EQ(::chmod(pki.server_key.c_str(), c.mode), 0);
    ::testing::internal::CaptureStdout();
    const auto context = LoadTls(config::TlsSection{pki.server_cert, pki.server_key});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(out.find("warning: TLS key ") != std::string::npos, c.warned) << out;
  }
}

}  // namespace
}  // namespace zandrel::app
