// Row mapping and parameter building on rows made by hand: no server needed.
#include "platform/mysql/row_mapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace zandrel::mysql {
namespace {

// Checks the conversion between database rows and described records in both directions. Probe and
// Numbered list their members in Fields(); the tests map rows from MakeRow and MakeRows into them,
// then build parameters and statement text from the same descriptions. Expected column lists and
// parameter vectors are written out in full, so reordering or renaming an entry in Fields() breaks
// them. Failures are compared by their exact text or kind, which makes the wording of those errors
// part of what is checked.
struct Probe {
  std::optional<std::string> text;
  std::string plain;
  std::int64_t number = 0;
  std::optional<std::int64_t> maybe;
  std::vector<std::string> not_a_column;  // carried in JSON only

  // The third argument of each entry is the column name, and an empty one marks a member that is
  // no column. The order of the entries sets the order of the generated column list and of the
  // parameters.
  static constexpr auto Fields() {
    return std::tuple{
        record::F("Text", "text", "text_col", &Probe::text),
        record::F("Plain", "plain", "plain_col", &Probe::plain),
        record::F("Number", "number", "number_col", &Probe::number),
        record::F("Maybe", "maybe", "maybe_col", &Probe::maybe),
        record::F("NotAColumn", "list", "", &Probe::not_a_column),
    };
  }
};

// Values pair with columns by position, so both lists must have the same length.
Row MakeRow(std::vector<std::string> columns, std::vector<Value> values) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(columns)),
             std::move(values));
}

Rows MakeRows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
  // One name list is shared by the result and all its rows. It is set even when there are no rows,
  // so an empty result still tells which columns it has.
  auto names = std::make_shared<const std::vector<std::string>>(std::move(columns));
  Rows out{names, {}};
  for (auto& values : rows) out.rows.emplace_back(names, std::move(values));
  return out;
}

TEST(RowMapper, MapsColumnsByNameIntoDescribedFields) {
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::vector<Value> values;
    std::string error;  // empty: mapping succeeds
    // Called only when the error is empty, so the failing cases leave it null. A succeeding case
    // must supply one, since calling an empty std::function throws.
    std::function<void(const Probe&)> check;
  };
  const Case cases[] = {
      {"NULL text stays absent",
       {"text_col"},
       {std::nullopt},
       "",
       [](const Probe& p) { EXPECT_FALSE(p.text.has_value()); }},
      {"empty text is present",
       {"text_col"},
       {std::string()},
       "",
       [](const Probe& p) { EXPECT_EQ(p.text, std::optional<std::string>("")); }},
      {"columns match by name, not by place",
       {"number_col", "plain_col", "text_col"},
       {std::string("-42"), std::string("p"), std::string("t")},
       "",
       [](const Probe& p) {
         // number_col comes first in the row but third in Probe. Mapping by place would have put
         // "-42" into text.
         EXPECT_EQ(p.number, -42);
         EXPECT_EQ(p.plain, "p");
         EXPECT_EQ(p.text, std::optional<std::string>("t"));
       }},
      {"fields without a column keep their value",
       {"plain_col"},
       {std::string("x")},
       "",
       [](const Probe& p) {
         // Columns missing from the result are no error; these members still hold what a new Probe
         // starts with.
         EXPECT_FALSE(p.text.has_value());
         EXPECT_EQ(p.number, 0);
       }},
      {"nullable integer",
       {"maybe_col", "number_col"},
       {std::nullopt, std::string("9223372036854775807")},
       "",
       [](const Probe& p) {
         // 9223372036854775807 is the largest value that fits. The out-of-range case below uses
         // the next integer up and must be refused, not wrapped or clamped.
         EXPECT_FALSE(p.maybe.has_value());
         EXPECT_EQ(p.number, INT64_MAX);
       }},
      {"nullable integer present",
       {"maybe_col"},
       {std::string("7")},
       "",
       [](const Probe& p) { EXPECT_EQ(p.maybe, std::optional<std::int64_t>(7)); }},
      {"a result column without a field",
       {"plain_col", "extra"},
       {std::string("x"), std::string("y")},
       "missing destination for column extra",
       nullptr},
      {"NULL into a plain string",
       {"plain_col"},
       {std::nullopt},
       "column plain_col: NULL cannot be stored in a plain string",
       nullptr},
      {"NULL into a plain integer",
       {"number_col"},
       {std::nullopt},
       "column number_col: NULL cannot be stored in a plain integer",
       nullptr},
      {"text into an integer",
       {"number_col"},
       {std::string("12x")},
       "column number_col: value is not a 64-bit integer",
       nullptr},
      {"integer out of range",
       {"maybe_col"},
       {std::string("9223372036854775808")},
       "column maybe_col: value is not a 64-bit integer",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = MapRow<Probe>(MakeRow(c.columns, c.values));
    // The result is tested before it is dereferenced. A failed ASSERT leaves the whole test, so
    // later cases do not run after it.
    if (c.error.empty()) {
      ASSERT_TRUE(probe.Ok()) << probe.Err().Text();
      c.check(*probe);
    } else {
      ASSERT_FALSE(probe.Ok());
      EXPECT_EQ(probe.Err().Text(), c.error);
    }
  }
}

TEST(RowMapper, ListsAndSingleValues) {
  // An empty string is a value and keeps its place in the list; the NULL below fails the list
  // instead of being skipped or turned into "".
  auto strings = MapStrings(MakeRows({"account_id"}, {{std::string("a")}, {std::string("")}}));
  ASSERT_TRUE(strings.Ok());
  EXPECT_EQ(*strings, (std::vector<std::string>{"a", ""}));

  auto with_null = MapStrings(MakeRows({"account_id"}, {{std::string("a")}, {std::nullopt}}));
  ASSERT_FALSE(with_null.Ok());
  EXPECT_EQ(with_null.Err().Text(), "column account_id: NULL cannot be stored in a plain string");

  // Two columns are refused even with no row to map, so a wrong select list shows up on an empty
  // table too.
  EXPECT_FALSE(MapStrings(MakeRows({"a", "b"}, {})).Ok());

  auto count = MapInt(MakeRows({"count(*)"}, {{std::string("3")}}));
  ASSERT_TRUE(count.Ok());
  EXPECT_EQ(*count, 3);
  // A missing row has its own kind of error, which keeps it apart from a count of 0.
  auto none = MapInt(MakeRows({"count(*)"}, {}));
  ASSERT_FALSE(none.Ok());
  EXPECT_TRUE(none.Err().IsNoRows());

  auto rows = MapRows<Probe>(MakeRows({"plain_col"}, {{std::string("1")}, {std::nullopt}}));
  ASSERT_FALSE(rows.Ok()) << "a bad second row fails the whole list";
}

TEST(RowMapper, FieldsBecomeParameters) {
  Probe p;
  p.text = std::nullopt;
  p.plain = "";
  p.number = -5;
  p.maybe = 8;

  // Five members give four parameters, as the list has no column. The absent text becomes NULL
  // (monostate) while the empty plain string stays an empty string.
  auto all = ColumnParams(p);
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(*all, (std::vector<Param>{std::monostate{}, std::string(""), std::int64_t{-5},
                                      std::int64_t{8}}));

  // With names given, their order decides and not that of the fields: maybe_col comes first, so
  // the result is 8, then NULL.
  auto some = ColumnParams(p, {"maybe_col", "text_col"});
  ASSERT_TRUE(some.Ok());
  EXPECT_EQ(*some, (std::vector<Param>{std::int64_t{8}, std::monostate{}}));

  // One unknown name fails the whole call, although text_col before it is valid.
  auto unknown = ColumnParams(p, {"text_col", "nope"});
  ASSERT_FALSE(unknown.Ok());
  EXPECT_EQ(unknown.Err().Text(), "no field for column nope");

  // Loose arguments follow the same NULL rule as record fields. The int 3 widens to 64 bits and
  // the literal becomes a std::string.
  std::optional<std::string> absent;
  std::optional<std::string> present = "";
  EXPECT_EQ(
      Params(absent, present, 3, "x"),
      (std::vector<Param>{std::monostate{}, std::string(""), std::int64_t{3}, std::string("x")}));
}

TEST(RowMapper, StatementTextFollowsTheRecord) {
  // Columns in field order; the field without a column is left out, and the
  // parameters of a record line up with the placeholders one for one.
  EXPECT_EQ(ColumnList<Probe>(), "text_col,plain_col,number_col,maybe_col");
  EXPECT_EQ(InsertSql<Probe>("probe"),
            "insert into probe(text_col,plain_col,number_col,maybe_col)values(?,?,?,?)");
  auto params = ColumnParams(Probe{});
  ASSERT_TRUE(params.Ok());
  // Neither the table name nor the column names contain a question mark, so each one counted is a
  // placeholder: four for Probe.
  const std::string insert = InsertSql<Probe>("probe");
  EXPECT_EQ(params->size(),
            static_cast<std::size_t>(std::count(insert.begin(), insert.end(), '?')));
}

// A row whose id the database fills.
struct Numbered {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::string kind;

  // kGenerated sits on the id alone. It keeps the column in reads but takes it out of the inserts
  // and the set lists of updates.
  static constexpr auto Fields() {
    return std::tuple{record::F("Id", "", "id", &Numbered::id, record::kGenerated),
                      record::F("Name", "", "name", &Numbered::name),
                      record::F("Kind", "", "kind", &Numbered::kind)};
  }
};

TEST(RowMapper, GeneratedColumnIsReadButNeverWritten) {
  EXPECT_EQ(ColumnList<Numbered>(), "id,name,kind") << "a read maps the id";
  EXPECT_EQ(InsertColumnList<Numbered>(), "name,kind");
  EXPECT_EQ(InsertSql<Numbered>("t"), "insert into t(name,kind)values(?,?)");
  EXPECT_EQ(InsertRowsSql<Numbered>("t", 2), "insert into t(name,kind)values(?,?),(?,?)");
  EXPECT_EQ(UpdateSql<Numbered>("t", "id"), "update t set name=?,kind=? where id=?");
  // The key column is left out of the set list as well, so with the generated id gone too only
  // name remains.
  EXPECT_EQ(UpdateSql<Numbered>("t", "kind"), "update t set name=? where kind=?");

  auto row = MapRow<Numbered>(
      MakeRow({"id", "name", "kind"}, {std::string("41"), std::nullopt, std::string("k")}));
  ASSERT_TRUE(row.Ok()) << row.Err().Text();
  EXPECT_EQ(row->id, 41);

  auto insert = ColumnParams(*row);
  ASSERT_TRUE(insert.Ok());
  EXPECT_EQ(*insert, (std::vector<Param>{std::monostate{}, std::string("k")}));
  // The key's value goes last, after the set values, to meet the placeholder in the where clause:
  // NULL, "k", then 41.
  auto by_id = UpdateParams(*row, "id");
  ASSERT_TRUE(by_id.Ok());
  EXPECT_EQ(*by_id, (std::vector<Param>{std::monostate{}, std::string("k"), std::int64_t{41}}));
  // Here "k" is bound once, as the key, and not also as a value to set.
  auto by_kind = UpdateParams(*row, "kind");
  ASSERT_TRUE(by_kind.Ok());
  EXPECT_EQ(*by_kind, (std::vector<Param>{std::monostate{}, std::string("k")}));
  auto named = ColumnParams(*row, {"id"});
  ASSERT_TRUE(named.Ok()) << "a generated column named outright is bound";
  EXPECT_EQ(*named, (std::vector<Param>{std::int64_t{41}}));
}

}  // namespace
}  // namespace zandrel::mysql
