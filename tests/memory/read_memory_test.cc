// The heap that reading a body into records really allocates, counted by
// this program's own operator new and delete (a program of its own, so that
// no other test runs under them): at most 4 times the body plus 16 MiB, and
// never more than what reading counted against that budget.
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "function/user.h"
#include "platform/json/codec.h"
#include "support/account_bodies.h"
#include "support/json_read.h"

namespace {

std::atomic<std::size_t> live{0};  // bytes of the blocks allocated and not yet freed
std::atomic<std::size_t> peak{0};  // the most `live` was since ResetPeak

void* Allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void Free(void* p) {
  if (!p) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

std::size_t ResetPeak() {
  peak.store(live.load());
  return live.load();
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }

namespace zandrel::json {
namespace {

using test::AccountsBody;
using test::AccountsBodyOfSize;
using test::Element;

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Case {
  std::string name, body;
  bool ok;
};

std::vector<Case> Cases() {
  return {
      {"1 MiB of empty elements", AccountsBodyOfSize(Element::kEmpty, kMiB), false},
      {"4 MiB of empty elements", AccountsBodyOfSize(Element::kEmpty, 4 * kMiB), false},
      {"1 MiB of accounts named by id", AccountsBodyOfSize(Element::kId, kMiB), false},
      {"10,000 accounts named by id", AccountsBody(Element::kId, 10000), true},
      {"10,000 full accounts", AccountsBody(Element::kFull, 10000), true},
      {"16 MiB of full accounts", AccountsBodyOfSize(Element::kFull, 16 * kMiB), true},
  };
}

TEST(ReadMemory, AllocatedWithinTheBudget) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string err;
    bool ok = false;
    const std::size_t before = ResetPeak();
    {
      function::MutiAccount out;
      ok = test::ReadInto(c.body, out, err);
    }
    const std::size_t allocated = peak.load() - before;
    EXPECT_EQ(ok, c.ok) << err;
    EXPECT_LE(allocated, ReadBudget(c.body.size()))
        << allocated / kMiB << " MiB allocated for a body of " << c.body.size() << " bytes";
  }
}

// What reading counts covers every block it allocates (a few KiB over: the
// allocator rounds a large block up to whole pages).
TEST(ReadMemory, CountCoversTheAllocations) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string err;
    ReadMemory memory{ReadBudget(c.body.size())};
    const std::size_t before = ResetPeak();
    {
      function::MutiAccount out;
      EXPECT_EQ(test::ReadInto(c.body, out, err, memory), c.ok) << err;
    }
    const std::size_t allocated = peak.load() - before;
    EXPECT_LE(allocated, memory.peak + 64 * 1024);
    if (c.ok) {
      EXPECT_GE(allocated, memory.peak / 2);
    }
  }
}

}  // namespace
}  // namespace zandrel::json
