// Reads one account body, as the account routes do, and prints what it cost:
//   zandrel_body_memory <empty|ids|named|real> <MiB>
// empty: {"accounts":[{},{},...]}; ids: {"accid":"ba-N"} per element (the
// shape of a delete); named: {"accid":"ba-N","name":"n"}; real: every one of
// the 16 fields filled (the bodies of tests/support/account_bodies.h). The process builds the body,
// notes its peak RSS (ru_maxrss, which then holds the body), reads, and notes the peak and the CPU
// time again; counted_MiB is what reading counted against its budget. Run each case in a fresh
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
#include "support/account_bodies.h"

namespace {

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
    std::fprintf(stderr, "usage: %s <empty|ids|named|real> <MiB>\n", argv[0]);
    return 2;
  }
  const std::string_view kind = argv[1];
  if (kind != "empty" && kind != "ids" && kind != "named" && kind != "real") {
    std::fprintf(stderr, "unknown kind %s\n", argv[1]);
    return 2;
  }
  const double mib = std::strtod(argv[2], nullptr);
  using zandrel::test::Element;
  const Element element = kind == "empty"   ? Element::kEmpty
                          : kind == "ids"   ? Element::kId
                          : kind == "named" ? Element::kIdName
                                            : Element::kFull;
  const std::string body =
      zandrel::test::AccountsBodyOfSize(element, static_cast<std::size_t>(mib * 1048576.0));
  long count = 0;
  for (std::size_t at = body.find("{", 1); at != std::string::npos; at = body.find("{", at + 1))
    ++count;
  const long before_kib = PeakKib();
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = false;
  std::string err;
  std::size_t read = 0;
  zandrel::json::ReadMemory memory{zandrel::json::ReadBudget(body.size())};
  try {
    auto out = zandrel::json::Read<zandrel::function::MutiAccount>(body, memory);
    ok = out.Ok();
    if (ok) {
      read = out->Accounts.size();
    } else {
      err = out.Err().Text();
    }
  } catch (const std::exception& e) {
    err = std::string("exception: ") + e.what();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const long after_kib = PeakKib();
  std::printf(
      "kind=%s body_bytes=%zu elements=%ld ok=%d read=%zu rss_before_MiB=%.1f "
      "rss_peak_MiB=%.1f growth_MiB=%.1f growth_per_body_byte=%.2f counted_MiB=%.1f "
      "budget_MiB=%.1f cpu_s=%.3f wall_s=%.3f "
      "err=\"%s\"\n",
      argv[1], body.size(), count, ok ? 1 : 0, read, before_kib / 1024.0, after_kib / 1024.0,
      (after_kib - before_kib) / 1024.0,
      (after_kib - before_kib) * 1024.0 / static_cast<double>(body.size()), memory.peak / 1048576.0,
      memory.budget / 1048576.0, cpu, wall, err.c_str());
  return 0;
}
