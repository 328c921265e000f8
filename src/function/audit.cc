/*
 * Writes audit rows to `4a_log`, one insert per subject, and turns every database error into
 * printed lines instead of a result for the caller.
 */
#include "function/audit.h"

#include "function/db.h"
#include "log/console.h"

namespace zandrel::function {

std::string AuditTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void Log(const std::string& subUser, const std::string& ip, const std::string& opType,
         const std::string&) {
  static const std::string insert = mysql::InsertSql<AuditRow>("4a_log");
  const std::string when = AuditTime(std::time(nullptr));
  // The time is taken once, so the row's text and its time column agree: "bob" and "Login" give
  // "bobat<when>Login".
  const AuditRow row{subUser, "zandrel", ip, "账户管理", opType, subUser + "at" + when + opType,
                     when};
  auto params = mysql::ColumnParams(row);
  // Parameters that cannot be built share the failed insert's error path.
  auto inserted = params ? ExecParams(insert, *params) : mysql::Result<std::uint64_t>(params.Err());
  if (!inserted) {
    log::PrintLine(inserted.Err().Text());
    log::PrintLine("日志插入失败");
  }
}

void LogAll(const std::vector<std::string>& subjects, const std::string& ip,
            const std::string& opType) {
  for (const std::string& subject : subjects) Log(subject, ip, opType, "");
}

}  // namespace zandrel::function
