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
  const std::string when = AuditTime(std::time(nullptr));
  const std::string op_text = subUser + "at" + when + opType;
  auto inserted = Exec(
      "insert into 4a_log(SubUser,App,Sip,AppModule,OpType,OpText,LogTime)values(?,?,?,?,?,?,?)",
      subUser, std::string("zandrel"), ip, std::string("账户管理"), opType, op_text, when);
  if (!inserted) {
    log::PrintLine(inserted.Err().Text());
    log::PrintLine("日志插入失败");
  }
}

}  // namespace zandrel::function
