// The audit writer through the agent's database module, on the program's
// shared server.
#include "function/audit.h"

#include <gtest/gtest.h>

#include <sstream>

#include "function/db.h"
#include "support/shared_mariadb.h"

namespace zandrel::function {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDbForTest();
    mysql::Settings s = test::SharedDb().Settings();
    SetDbSettings(DbSettings{s.user, s.password, s.host, s.port, s.database});
    ::testing::internal::CaptureStdout();
    std::string error = InitDB();
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(error, "");
    auto pool = ReadyPool();
    ASSERT_TRUE(pool.Ok());
    pool_ = *pool;
  }
  void TearDown() override { ResetDbForTest(); }

  template <class Fn>
  static std::string Printed(Fn&& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
  }

  std::shared_ptr<mysql::Pool> pool_;
};

TEST_F(AuditTest, InsertFollowsTheAuditRecord) {
  EXPECT_EQ(mysql::InsertSql<AuditRow>("4a_log"),
            "insert into 4a_log(SubUser,App,Sip,AppModule,OpType,OpText,LogTime)"
            "values(?,?,?,?,?,?,?)");
}

TEST_F(AuditTest, LogAllWritesOneRowPerSubjectInOrder) {
  const std::vector<std::string> subjects = {"zt-audit-b", "zt-audit-a", "zt-audit-b"};
  EXPECT_EQ(Printed([&] { LogAll(subjects, "10.1.1.20", "View"); }), "");
  EXPECT_EQ(Printed([] { LogAll({}, "10.1.1.20", "View"); }), "") << "no subject, no row";

  auto rows = pool_->Query("select " + mysql::ColumnList<AuditRow>() +
                           " from 4a_log where SubUser like 'zt-audit-%' order by id");
  ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
  auto written = mysql::MapRows<AuditRow>(*rows);
  ASSERT_TRUE(written.Ok()) << written.Err().Text();
  ASSERT_EQ(written->size(), subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    SCOPED_TRACE(i);
    const AuditRow& row = (*written)[i];
    EXPECT_EQ(row.SubUser, subjects[i]);
    EXPECT_EQ(row.App, "zandrel");
    EXPECT_EQ(row.Sip, "10.1.1.20");
    EXPECT_EQ(row.AppModule, "账户管理");
    EXPECT_EQ(row.OpType, "View");
    EXPECT_EQ(row.LogTime.size(), 19u) << row.LogTime;
    EXPECT_EQ(row.OpText, subjects[i] + "at" + row.LogTime + "View");
  }
}

TEST_F(AuditTest, EachFailedRowPrintsItsOwnTwoLines) {
  ASSERT_TRUE(pool_->Exec("rename table `4a_log` to `4a_log_zt_away`").Ok());
  struct PutBack {
    mysql::Pool& pool;
    ~PutBack() { EXPECT_TRUE(pool.Exec("rename table `4a_log_zt_away` to `4a_log`").Ok()); }
  } put_back{*pool_};

  const std::vector<std::string> lines = Lines(Printed([] {
    LogAll({"zt-audit-x", "zt-audit-y"}, "10.1.1.21", "Add");
  }));
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(lines[2 * row].starts_with("Error 1146 (42S02): ")) << lines[2 * row];
    EXPECT_NE(lines[2 * row].find("4a_log"), std::string::npos) << lines[2 * row];
    EXPECT_EQ(lines[2 * row + 1], "日志插入失败");
  }
}

}  // namespace
}  // namespace zandrel::function
