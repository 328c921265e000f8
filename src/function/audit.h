#pragma once
// The audit writer: one row of `4a_log` per login and per account an
// operation concerns. Runs in the request's thread, after its reply.
#include <ctime>
#include <string>

namespace zandrel::function {

// Inserts one audit row, committed on its own. A failed insert prints the
// database error and "日志插入失败"; the caller is not told.
void Log(const std::string& subUser, const std::string& ip, const std::string& opType,
         const std::string& opText);

// The local time text "YYYY-MM-DD HH:MM:SS" of an instant.
std::string AuditTime(std::time_t t);

}  // namespace zandrel::function
