// Reads one account body, as the account routes do, and prints what it cost:
//   zandrel_body_memory <empty|ids|real> <MiB>
// empty: {"accounts":[{},{},...]}; ids: {"accid":"ba-N"} per element (the
// shape of a delete); real: every one of the 16 fields filled. The process
// builds the body, notes its peak RSS (ru_maxrss, which then holds the body),
// reads, and notes the peak and the CPU time again. Run each case in a fresh
// process, so that no earlier case's high-water mark hides this one's.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "function/user.h"
#include "platform/json/codec.h"

namespace {

void AppendAccount(std::string& body, std::string_view kind, long i) {
  char buf[1024];
  int n = 0;
  if (kind == "empty") {
    n = std::snprintf(buf, sizeof buf, "{}");
  } else if (kind == "ids") {
    n = std::snprintf(buf, sizeof buf, R"({"accid":"ba-%ld"})", i);
  } else {
    n = std::snprintf(
        buf, sizeof buf,
        R"({"accid":"ba-%ld","name":"name-%ld","sn":"User %ld","gender":"1",)"
        R"("email":"ba-%ld@example.com","id_card_number":"1101011990%08ld",)"
        R"("description":"bench account","telephone_number":"010-%08ld","mobile":"138%08ld",)"
        R"("employee_number":"E%ld","employee_type":"staff","o":"Network Operations",)"
        R"("supporter_corp_name":"Example Networks Ltd","start_time":"2024-01-01 00:00:00",)"
        R"("end_time":"2034-01-01 00:00:00","user_password_512":"%064lx%064lx"})",
        i, i, i, i, i % 100000000, i % 100000000, i % 100000000, i, i * 2654435761L, i);
  }
  body.append(buf, static_cast<std::size_t>(n));
}

std::string Body(std::string_view kind, std::size_t bytes, long& count) {
  std::string body;
  body.reserve(bytes + 1024);
  body = R"({"accounts":[)";
  count = 0;
  while (body.size() + 2 < bytes) {
    if (count) body += ',';
    AppendAccount(body, kind, ++count);
  }
  body += "]}";
  return body;
}

long PeakKib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <empty|ids|real> <MiB>\n", argv[0]);
    return 2;
  }
  const std::string_view kind = argv[1];
  if (kind != "empty" && kind != "ids" && kind != "real") {
    std::fprintf(stderr, "unknown kind %s\n", argv[1]);
    return 2;
  }
  const double mib = std::strtod(argv[2], nullptr);
  long count = 0;
  const std::string body = Body(kind, static_cast<std::size_t>(mib * 1048576.0), count);
  const long before_kib = PeakKib();
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = false;
  std::string err;
  std::size_t read = 0;
  try {
    zandrel::function::MutiAccount out;
    ok = zandrel::json::Read(body, out, err);
    read = out.Accounts.size();
  } catch (const std::exception& e) {
    err = std::string("exception: ") + e.what();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const long after_kib = PeakKib();
  std::printf(
      "kind=%s body_bytes=%zu elements=%ld ok=%d read=%zu rss_before_MiB=%.1f "
      "rss_peak_MiB=%.1f growth_MiB=%.1f growth_per_body_byte=%.2f cpu_s=%.3f wall_s=%.3f "
      "err=\"%s\"\n",
      argv[1], body.size(), count, ok ? 1 : 0, read, before_kib / 1024.0, after_kib / 1024.0,
      (after_kib - before_kib) / 1024.0,
      (after_kib - before_kib) * 1024.0 / static_cast<double>(body.size()), cpu, wall, err.c_str());
  return 0;
}
