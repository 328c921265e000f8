// The memory that reading a body into records may take: 4 times the body
// plus 16 MiB, counted as the records grow, whatever the body holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

// Bodies of the account routes: every one reads, whatever its elements
// carry, and what reading counts follows what they carry: at most 4 times the
// body (the budget's 16 MiB are never needed), and it covers what is held.
TEST(CodecMemory, AccountBodies) {
  struct Case {
    std::string name, body;
    long elements;
    std::optional<std::string> last_accid;  // of the last element, when it has one
  };
  const Case cases[] = {
      {"1,000 empty elements", AccountsBody(Element::kEmpty, 1000), 1000, std::nullopt},
      {"10,000 empty elements", AccountsBody(Element::kEmpty, 10000), 10000, std::nullopt},
      {"10,000 null elements", AccountsBody(Element::kNull, 10000), 10000, std::nullopt},
      {"10,000 accounts named by id", AccountsBody(Element::kId, 10000), 10000, "ba-10000"},
      {"20,000 accounts with a name (a deletion's body)", AccountsBody(Element::kIdName, 20000),
       20000, "ba-20000"},
      {"1.5 million accounts named by id", AccountsBody(Element::kShortId, 1500000), 1500000,
       "u1500000"},
      {"one full account", AccountsBody(Element::kFull, 1), 1, "ba-1"},
      {"10,000 full accounts", AccountsBody(Element::kFull, 10000), 10000, "ba-10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    function::MutiAccount out;
    std::string err;
    ReadMemory memory{ReadBudget(c.body.size())};
    ASSERT_TRUE(test::ReadInto(c.body, out, err, memory)) << err;
    ASSERT_EQ(out.Accounts.size(), static_cast<std::size_t>(c.elements));
    EXPECT_EQ(out.Accounts[out.Accounts.size() - 1].Account_id, c.last_accid);
    EXPECT_LE(memory.peak, 4 * c.body.size() + 64 * 1024);
    EXPECT_GE(memory.peak, out.Accounts.Bytes().capacity() +
                               out.Accounts.Ends().capacity() * sizeof(std::uint32_t));
    const function::Response first = out.Accounts[0];
    if (first.Password_sha512) {
      // Each hash of 128 characters is held, and counted.
      EXPECT_GE(memory.peak, out.Accounts.size() * 128);
      EXPECT_EQ(first.Password_sha512->size(), 128u);
    }
  }
}

// The largest bodies of the account routes, 32 MiB of each kind of element:
// all read within the budget.
TEST(CodecMemory, AccountBodiesAtTheBodyLimit) {
  for (const Element kind : {Element::kEmpty, Element::kNull, Element::kId, Element::kIdName,
                             Element::kShortId, Element::kFull}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string body = AccountsBodyOfSize(kind, 32 * kMiB);
    function::MutiAccount out;
    std::string err;
    ReadMemory memory{ReadBudget(body.size())};
    EXPECT_TRUE(test::ReadInto(body, out, err, memory)) << err;
    EXPECT_LE(memory.peak, memory.budget);
    EXPECT_GT(out.Accounts.size(), 0u);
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
    EXPECT_EQ(out.Accounts[0].Description.value_or("").size(), c.read_size);
    EXPECT_GE(memory.peak, c.read_size);
    EXPECT_LE(memory.peak, memory.budget);

    memory = {c.read_size};  // less than the text alone needs
    EXPECT_FALSE(test::ReadInto(body, out, err, memory));
    EXPECT_TRUE(IsBudgetError(err)) << err;
  }
}

// Around the budget: a budget of what a reading took is enough again, one
// smaller either fails with the budget's error or is kept to, and one below
// what the elements alone take (the end of each, 4 bytes) always fails.
TEST(CodecMemory, AroundTheBudget) {
  const std::string body = AccountsBody(Element::kEmpty, 5000);
  std::string err;
  function::MutiAccount out;
  ReadMemory memory{std::size_t(-1)};
  ASSERT_TRUE(test::ReadInto(body, out, err, memory)) << err;
  const std::size_t took = memory.peak;
  const std::size_t elements = 5000 * sizeof(std::uint32_t);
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
