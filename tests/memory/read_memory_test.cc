// The heap that reading a body into records really allocates, counted by
// this program's own operator new and delete (a program of its own, so that
// no other test runs under them): at most 4 times the body plus 16 MiB, and
// never more than what reading counted against that budget. Every account
// body within the routes' 32 MiB limit reads, whatever its elements carry.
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
// The body limit of the account routes.
constexpr std::size_t kBodyLimit = 32 * kMiB;

struct Case {
  std::string name, body;
  bool ok;
};

std::vector<Case> Cases() {
  return {
      {"1 MiB of empty elements", AccountsBodyOfSize(Element::kEmpty, kMiB), true},
      {"4 MiB of empty elements", AccountsBodyOfSize(Element::kEmpty, 4 * kMiB), true},
      {"1 MiB of accounts named by id", AccountsBodyOfSize(Element::kId, kMiB), true},
      {"10,000 accounts named by id", AccountsBody(Element::kId, 10000), true},
      {"20,000 accounts with a name (a deletion's body)", AccountsBody(Element::kIdName, 20000),
       true},
      {"1.5 million accounts named by id", AccountsBody(Element::kShortId, 1500000), true},
      {"10,000 full accounts", AccountsBody(Element::kFull, 10000), true},
      {"16 MiB of full accounts", AccountsBodyOfSize(Element::kFull, 16 * kMiB), true},
      {"31 MiB of full accounts", AccountsBodyOfSize(Element::kFull, 31 * kMiB), true},
  };
}

// The elements of an account body: every "{" but the outer one (no element
// of these bodies holds one in a text).
std::size_t ElementsIn(const std::string& body) {
  return static_cast<std::size_t>(std::count(body.begin(), body.end(), '{')) - 1;
}

TEST(ReadMemory, AllocatedWithinTheBudget) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), kBodyLimit);
    std::string err;
    bool ok = false;
    std::size_t read = 0;
    const std::size_t before = ResetPeak();
    {
      function::MutiAccount out;
      ok = test::ReadInto(c.body, out, err);
      read = out.Accounts.size();
    }
    const std::size_t allocated = peak.load() - before;
    EXPECT_EQ(ok, c.ok) << err;
    if (ok) {
      EXPECT_EQ(read, ElementsIn(c.body));
    }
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
