// The memory that reading a body into records may take: 4 times the body
// plus 16 MiB, counted as the records grow, whatever the body holds.
#include <gtest/gtest.h>

#include <string>

#include "function/role.h"
#include "function/user.h"
#include "platform/json/codec.h"
#include "support/account_bodies.h"
#include "support/json_read.h"

namespace zandrel::json {
namespace {

using test::AccountsBody;
using test::AccountsBodyOfSize;
using test::Element;

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool IsBudgetError(const std::string& err) {
  return err.rfind("json: reading would take more than ", 0) == 0;
}

TEST(CodecMemory, Budget) { EXPECT_EQ(ReadBudget(kMiB), 20 * kMiB); }

// Bodies of the account routes: what reads and what is refused, and that
// what reading counts stays in the budget and covers the records read.
TEST(CodecMemory, AccountBodies) {
  struct Case {
    std::string name, body;
    bool ok;
  };
  const Case cases[] = {
      {"1,000 empty elements", AccountsBody(Element::kEmpty, 1000), true},
      {"10,000 empty elements", AccountsBody(Element::kEmpty, 10000), true},
      {"1 MiB of empty elements", AccountsBodyOfSize(Element::kEmpty, kMiB), false},
      {"4 MiB of empty elements", AccountsBodyOfSize(Element::kEmpty, 4 * kMiB), false},
      {"1 MiB of null elements", AccountsBodyOfSize(Element::kNull, kMiB), false},
      {"10,000 accounts named by id", AccountsBody(Element::kId, 10000), true},
      {"1 MiB of accounts named by id", AccountsBodyOfSize(Element::kId, kMiB), false},
      {"one full account", AccountsBody(Element::kFull, 1), true},
      {"10,000 full accounts", AccountsBody(Element::kFull, 10000), true},
      {"32 MiB of full accounts", AccountsBodyOfSize(Element::kFull, 32 * kMiB), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    function::MutiAccount out;
    std::string err;
    ReadMemory memory{ReadBudget(c.body.size())};
    const bool ok = test::ReadInto(c.body, out, err, memory);
    ASSERT_EQ(ok, c.ok) << err;
    EXPECT_LE(memory.peak, memory.budget);
    if (!ok) {
      EXPECT_TRUE(IsBudgetError(err)) << err;
      EXPECT_NE(err.find(std::to_string(memory.budget)), std::string::npos) << err;
      continue;
    }
    EXPECT_GE(memory.peak, out.Accounts.capacity() * sizeof(function::Response));
    if (!out.Accounts.empty() && out.Accounts.front().Password_sha512) {
      // The hash of 128 characters is held in a block of its own.
      EXPECT_GE(memory.peak, out.Accounts.size() * (sizeof(function::Response) + 129));
      EXPECT_EQ(out.Accounts.back().Password_sha512->size(), 128u);
    }
  }
}

// A list refused for its elements' records and lists, at every level: the
// roles' member lists and the strings of a list of texts count as well.
TEST(CodecMemory, NestedListsAndStrings) {
  std::string members;
  for (int i = 0; i < 300000; ++i) members += i ? ",{}" : "{}";
  const std::string roles = R"({"roles":[{"role_id":"r","accounts":[)" + members + "]}]}";
  function::RoleRecMsg role;
  std::string err;
  ReadMemory memory{ReadBudget(roles.size())};
  EXPECT_FALSE(test::ReadInto(roles, role, err, memory));
  EXPECT_TRUE(IsBudgetError(err)) << err;
  EXPECT_LE(memory.peak, memory.budget);

  // 1,000 texts of 4 KiB in a 4 MiB body: the strings' blocks are counted.
  std::string texts = "[";
  for (int i = 0; i < 1000; ++i) texts += (i ? ",\"" : "\"") + std::string(4096, 'x') + '"';
  texts += ']';
  std::vector<std::string> list;
  memory = {ReadBudget(texts.size())};
  ASSERT_TRUE(test::ReadInto(texts, list, err, memory)) << err;
  EXPECT_GE(memory.peak, 1000u * 4097);
  memory = {1000u * 4096};
  EXPECT_FALSE(test::ReadInto(texts, list, err, memory));
  EXPECT_TRUE(IsBudgetError(err)) << err;
}

// A long text, with escapes (it then arrives in parts) or with invalid UTF-8
// (each invalid byte becomes three): its growth and its repair are counted.
TEST(CodecMemory, LongStrings) {
  struct Case {
    std::string name, value;
    std::size_t read_size;
  };
  const Case cases[] = {
      {"8 MiB plain", std::string(8 * kMiB, 'a'), 8 * kMiB},
      {"8 MiB with escapes", std::string(4 * kMiB, 'a') + "\\n" + std::string(4 * kMiB, 'b'),
       8 * kMiB + 1},
      {"8 MiB of invalid bytes", std::string(8 * kMiB, '\xff'), 24 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"accounts":[{"description":")" + c.value + R"("}]})";
    function::MutiAccount out;
    std::string err;
    ReadMemory memory{ReadBudget(body.size())};
    ASSERT_TRUE(test::ReadInto(body, out, err, memory)) << err;
    ASSERT_EQ(out.Accounts.size(), 1u);
    EXPECT_EQ(out.Accounts[0].Description->size(), c.read_size);
    EXPECT_GE(memory.peak, c.read_size);
    EXPECT_LE(memory.peak, memory.budget);

    memory = {c.read_size};  // less than the text alone needs
    EXPECT_FALSE(test::ReadInto(body, out, err, memory));
    EXPECT_TRUE(IsBudgetError(err)) << err;
  }
}

// Around the budget: a budget of what a reading took is enough again, one
// smaller either fails with the budget's error or is kept to, and one below
// what the elements alone take always fails.
TEST(CodecMemory, AroundTheBudget) {
  const std::string body = AccountsBody(Element::kEmpty, 5000);
  std::string err;
  function::MutiAccount out;
  ReadMemory memory{std::size_t(-1)};
  ASSERT_TRUE(test::ReadInto(body, out, err, memory)) << err;
  const std::size_t took = memory.peak;
  const std::size_t elements = 5000 * sizeof(function::Response);
  ASSERT_GT(took, elements);

  for (const std::size_t budget : {took, took - 1, took * 3 / 4, elements + 4096, elements - 1,
                                   std::size_t{1000}, std::size_t{0}}) {
    SCOPED_TRACE(budget);
    function::MutiAccount again;
    memory = {budget};
    const bool ok = test::ReadInto(body, again, err, memory);
    EXPECT_LE(memory.peak, budget);
    if (budget >= took) {
      EXPECT_TRUE(ok) << err;
    }
    if (budget < elements) {
      EXPECT_FALSE(ok);
    }
    if (ok) {
      EXPECT_EQ(again.Accounts.size(), 5000u);
    } else {
      EXPECT_TRUE(IsBudgetError(err)) << err;
    }
  }
}

}  // namespace
}  // namespace zandrel::json
