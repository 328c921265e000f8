// The store of the lists' marks and recent totals, on a clock the test
// sets: which request a mark serves, how long marks and totals live, what a
// change through the agent does to totals, and the bound on entries.
#include "store/list_marks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zandrel::store::list_marks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Conditions Users(const std::string& prefix) {
  return Conditions{"User", "(account_id like ?)", {mysql::ToParam(prefix + "%")}};
}

// A request to a store that holds one entry of the list Users("a"): what it
// asks with (`at`: a startIndex, or the count of changes), how long after
// the entry was made, and what it gets.
template <class At, class Answer>
struct Lookup {
  const char* name;
  Conditions conditions;
  At at;
  Clock::duration later;
  std::optional<Answer> answer;
};

TEST(ListMarksTest, AMarkServesOneRequestOfItsListAtItsPosition) {
  const Clock::time_point t0{};
  const std::vector<Lookup<std::int64_t, std::string>> cases = {
      {"its list at its position", Users("a"), 101, seconds(1), "a-100"},
      {"another position", Users("a"), 201, seconds(1), std::nullopt},
      {"the position it ends", Users("a"), 100, seconds(1), std::nullopt},
      {"another parameter", Users("b"), 101, seconds(1), std::nullopt},
      {"another condition", Conditions{"User", "(name like ?)", {mysql::ToParam("a%")}}, 101,
       seconds(1), std::nullopt},
      {"another resource type", Conditions{"Group", "(account_id like ?)", {mysql::ToParam("a%")}},
       101, seconds(1), std::nullopt},
      {"just before it expires", Users("a"), 101, seconds(60) - milliseconds(1), "a-100"},
      {"when it expires", Users("a"), 101, seconds(60), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.PutMark(Users("a"), 101, "a-100", t0);
    EXPECT_EQ(store.TakeMark(c.conditions, c.at, t0 + c.later), c.answer);
    // Taken or not, the request leaves no mark for another one.
    EXPECT_EQ(store.TakeMark(c.conditions, c.at, t0 + c.later), std::nullopt);
  }
}

TEST(ListMarksTest, TheNewestMarkOfAPositionServes) {
  const Clock::time_point t0{};
  Store store;
  store.PutMark(Users("a"), 4, "a-03", t0);
  store.PutMark(Users("a"), 4, "a-02", t0 + seconds(1));
  EXPECT_EQ(store.TakeMark(Users("a"), 4, t0 + seconds(2)), "a-02");
  EXPECT_EQ(store.TakeMark(Users("a"), 4, t0 + seconds(2)), std::nullopt);
}

TEST(ListMarksTest, ATotalServesForAShortTimeWhileNothingChanged) {
  const Clock::time_point t0{};
  const std::vector<Lookup<std::uint64_t, std::size_t>> cases = {
      {"the same list at once", Users("a"), 7, milliseconds(0), 42},
      {"the same list a little later", Users("a"), 7, seconds(2) - milliseconds(1), 42},
      {"when it expires", Users("a"), 7, seconds(2), std::nullopt},
      {"after a change", Users("a"), 8, milliseconds(1), std::nullopt},
      {"another list", Users("b"), 7, milliseconds(1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.PutTotal(Users("a"), 42, 7, t0);
    EXPECT_EQ(store.RecentTotal(c.conditions, c.at, t0 + c.later), c.answer);
  }
  // A later count of the same list replaces the total.
  Store store;
  store.PutTotal(Users("a"), 42, 7, t0);
  store.PutTotal(Users("a"), 43, 8, t0 + seconds(1));
  EXPECT_EQ(store.RecentTotal(Users("a"), 8, t0 + seconds(2)), 43u);
  EXPECT_EQ(store.RecentTotal(Users("a"), 7, t0 + seconds(2)), std::nullopt);
}

// kMaxEntries lists each with a mark and a total, then one more: the
// oldest list's are dropped, the others' kept.
TEST(ListMarksTest, TheOldestEntriesGoBeyondTheBound) {
  const Clock::time_point t0{};
  Store store;
  const auto list = [](std::size_t i) { return Users("l" + std::to_string(i)); };
  for (std::size_t i = 0; i <= kMaxEntries; ++i) {
    const Clock::time_point at = t0 + milliseconds(i);
    store.PutMark(list(i), 11, "k" + std::to_string(i), at);
    store.PutTotal(list(i), i, 0, at);
  }
  const Clock::time_point now = t0 + seconds(1);
  EXPECT_EQ(store.TakeMark(list(0), 11, now), std::nullopt);
  EXPECT_EQ(store.RecentTotal(list(0), 0, now), std::nullopt);
  for (std::size_t i : {std::size_t{1}, kMaxEntries / 2, kMaxEntries}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store.TakeMark(list(i), 11, now), "k" + std::to_string(i));
    EXPECT_EQ(store.RecentTotal(list(i), 0, now), i);
  }
}

}  // namespace
}  // namespace zandrel::store::list_marks
