#pragma once
// Maps result rows onto described records (record.h) by column name, record
// fields onto statement parameters, and builds column lists of statements
// from the same description. Works from each record's field list alone:
// `.column` names the SQL column, `.member` the field.
//
// Field types a column can fill: std::optional<std::string> (NULL -> absent,
// any text, the empty one included -> present), std::string (NULL is an
// error), std::int64_t (NULL is an error) and std::optional<std::int64_t>.
// Every result column must have a field with that column name, else the whole
// row fails ("missing destination for column x"). Fields whose column is not
// in the result keep their value. A field flagged record::kGenerated (a column
// the database fills, such as an auto-increment id) is read like any other
// but never written: the insert and update forms and ColumnParams(record)
// leave it out.
//
// Pure functions over their arguments: any thread may call them.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/mysql/error.h"
#include "platform/mysql/types.h"
#include "platform/record.h"

namespace zandrel::mysql {
namespace mapper_detail {

inline Error ColumnError(std::string_view column, std::string_view what) {
  return Error::Local("column " + std::string(column) + ": " + std::string(what));
}

inline Result<std::int64_t> ParseInt(std::string_view column, const std::string& text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return ColumnError(column, "value is not a 64-bit integer");
  }
  return n;
}

// Stores one column value; a value passed as an rvalue is moved, not copied.
template <class T, class V>
Result<void> Assign(T& field, V&& value, std::string_view column) {
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    field = std::forward<V>(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value) return ColumnError(column, "NULL cannot be stored in a plain string");
    field = *std::forward<V>(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!value) return ColumnError(column, "NULL cannot be stored in a plain integer");
    auto n = ParseInt(column, *value);
    if (!n) return n.Err();
    field = *n;
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    if (!value) {
      field.reset();
    } else {
      auto n = ParseInt(column, *value);
      if (!n) return n.Err();
      field = *n;
    }
  } else {
    return ColumnError(column, "the record's field cannot hold a column value");
  }
  return {};
}

template <class T>
inline constexpr bool kColumnType =
    std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::optional<std::int64_t>> || std::is_same_v<T, std::int64_t>;

// The field as a parameter; false for a field type that no column can hold.
// True for a field that inserts and updates write: bound to a column the
// database does not fill itself.
template <class F>
constexpr bool Written(const F& f) {
  return !f.column.empty() && !f.Has(record::kGenerated);
}

template <class T>
bool AppendParam(std::vector<Param>& out, const T& field) {
  if constexpr (kColumnType<T>) {
    out.push_back(ToParam(field));
    return true;
  } else {
    return false;
  }
}

}  // namespace mapper_detail

template <class T>
concept RowLike = std::same_as<std::remove_cvref_t<T>, Row>;
template <class T>
concept RowsLike = std::same_as<std::remove_cvref_t<T>, Rows>;

// Stores the row's columns into `out`, by column name. From a row passed as
// an rvalue the texts are moved, not copied.
template <record::ValidDescription R, RowLike RowT>
Result<void> MapRowInto(RowT&& row, R& out) {
  for (std::size_t i = 0; i < row.Size(); ++i) {
    const std::string& column = row.Column(i);
    bool found = false;
    Result<void> stored;
    record::ForEachField<R>([&](const auto& f) {
      if (found || f.column.empty() || f.column != column) return;
      found = true;
      // Each column is taken once, so moving column i leaves the others.
      stored = mapper_detail::Assign(out.*(f.member), std::forward<RowT>(row).At(i), column);
    });
    if (!found) return Error::Local("missing destination for column " + column);
    if (!stored) return stored;
  }
  return {};
}

template <record::ValidDescription R, RowLike RowT>
Result<R> MapRow(RowT&& row) {
  R out{};
  if (auto r = MapRowInto(std::forward<RowT>(row), out); !r) return r.Err();
  return out;
}

// Every row into a record, in order; from rows passed as an rvalue the texts
// are moved into the records.
template <record::ValidDescription R, RowsLike RowsT>
Result<std::vector<R>> MapRows(RowsT&& rows) {
  // Each row as the rows were given: read from, or consumed.
  using Element = std::conditional_t<std::is_lvalue_reference_v<RowsT>, const Row&, Row&&>;
  std::vector<R> out;
  out.reserve(rows.rows.size());
  for (auto& row : rows.rows) {
    // Mapped in place: a record is large, and each move of it costs.
    if (auto r = MapRowInto(static_cast<Element>(row), out.emplace_back()); !r) return r.Err();
  }
  return out;
}

// A one-column result as a list of texts; a NULL value is an error.
inline Result<std::vector<std::string>> MapStrings(const Rows& rows) {
  if (rows.columns && rows.columns->size() != 1) {
    return Error::Local("expected one column, the result has " +
                        std::to_string(rows.columns->size()));
  }
  std::vector<std::string> out;
  out.reserve(rows.rows.size());
  for (const Row& row : rows.rows) {
    if (!row.At(0))
      return mapper_detail::ColumnError(row.Column(0), "NULL cannot be stored in a plain string");
    out.push_back(*row.At(0));
  }
  return out;
}

// The single integer of a one-column result, such as count(*). No row is
// Error::NoRows(); NULL is an error.
inline Result<std::int64_t> MapInt(const Rows& rows) {
  if (rows.columns && rows.columns->size() != 1) {
    return Error::Local("expected one column, the result has " +
                        std::to_string(rows.columns->size()));
  }
  if (rows.rows.empty()) return Error::NoRows();
  const Row& row = rows.rows.front();
  if (!row.At(0))
    return mapper_detail::ColumnError(row.Column(0), "NULL cannot be stored in a plain integer");
  return mapper_detail::ParseInt(row.Column(0), *row.At(0));
}

// The columns of R's column-bound fields, in field order and comma-separated
// ("account_id,name,..."): the column list of a read that MapRow fills.
// Built on first use and kept.
template <record::ValidDescription R>
const std::string& ColumnList() {
  static const std::string list = [] {
    std::string out;
    record::ForEachField<R>([&](const auto& f) {
      if (f.column.empty()) return;
      if (!out.empty()) out += ',';
      out += f.column;
    });
    return out;
  }();
  return list;
}

// ColumnList<R>() without the generated columns: the column list that
// ColumnParams(record) binds.
template <record::ValidDescription R>
const std::string& InsertColumnList() {
  static const std::string list = [] {
    std::string out;
    record::ForEachField<R>([&](const auto& f) {
      if (!mapper_detail::Written(f)) return;
      if (!out.empty()) out += ',';
      out += f.column;
    });
    return out;
  }();
  return list;
}

// "insert into <table>(c1,c2,...)values(?,?,...)" over InsertColumnList<R>(),
// to be run with ColumnParams(record), so the columns and their values cannot
// drift apart. Build it once per statement (a function-local static).
template <record::ValidDescription R>
std::string InsertSql(std::string_view table) {
  std::string marks;
  record::ForEachField<R>([&](const auto& f) {
    if (!mapper_detail::Written(f)) return;
    marks += marks.empty() ? "?" : ",?";
  });
  return "insert into " + std::string(table) + "(" + InsertColumnList<R>() + ")values(" + marks +
         ")";
}

// The multi-row form of InsertSql: "insert into <table>(c1,...)values(?,...),
// (?,...),..." with `rows` (at least 1) groups of marks, to be run with the
// ColumnParams of `rows` records one after another. The text for n rows is a
// prefix of the text for more rows.
template <record::ValidDescription R>
std::string InsertRowsSql(std::string_view table, std::size_t rows) {
  std::string group = "(";
  record::ForEachField<R>([&](const auto& f) {
    if (!mapper_detail::Written(f)) return;
    group += group.size() == 1 ? "?" : ",?";
  });
  group += ')';
  std::string out = "insert into " + std::string(table) + "(" + InsertColumnList<R>() + ")values";
  out.reserve(out.size() + rows * (group.size() + 1));
  for (std::size_t i = 0; i < rows; ++i) {
    if (i != 0) out += ',';
    out += group;
  }
  return out;
}

// Every column-bound field of `r` but the generated ones as a parameter, in
// field order: the values of InsertSql<R>.
template <record::ValidDescription R>
Result<std::vector<Param>> ColumnParams(const R& r) {
  std::vector<Param> out;
  out.reserve(std::tuple_size_v<decltype(R::Fields())>);
  std::string_view bad;
  record::ForEachField<R>([&](const auto& f) {
    if (!mapper_detail::Written(f) || !bad.empty()) return;
    if (!mapper_detail::AppendParam(out, r.*(f.member))) bad = f.column;
  });
  if (!bad.empty())
    return mapper_detail::ColumnError(bad, "the record's field cannot be a parameter");
  return out;
}

// The fields bound to `columns`, in the order given (a generated column
// included when named); a column that no field names is an error.
template <record::ValidDescription R>
Result<std::vector<Param>> ColumnParams(const R& r,
                                        std::initializer_list<std::string_view> columns) {
  std::vector<Param> out;
  out.reserve(columns.size());
  for (std::string_view column : columns) {
    bool found = false;
    bool appended = false;
    record::ForEachField<R>([&](const auto& f) {
      if (found || column.empty() || f.column != column) return;
      found = true;
      appended = mapper_detail::AppendParam(out, r.*(f.member));
    });
    if (!found) return Error::Local("no field for column " + std::string(column));
    if (!appended)
      return mapper_detail::ColumnError(column, "the record's field cannot be a parameter");
  }
  return out;
}

// "update <table> set c1=?,c2=?,... where <key>=?": every column-bound field
// of R but `key` and the generated ones, in field order, then the key (which
// may be a generated column); run it with UpdateParams(record, key). Build it
// once per statement.
template <record::ValidDescription R>
std::string UpdateSql(std::string_view table, std::string_view key) {
  std::string set;
  record::ForEachField<R>([&](const auto& f) {
    if (!mapper_detail::Written(f) || f.column == key) return;
    if (!set.empty()) set += ',';
    set += f.column;
    set += "=?";
  });
  return "update " + std::string(table) + " set " + set + " where " + std::string(key) + "=?";
}

// The parameters of UpdateSql<R>(table, key) for `r`: the fields it sets, in
// field order, then the key's field.
template <record::ValidDescription R>
Result<std::vector<Param>> UpdateParams(const R& r, std::string_view key) {
  std::vector<Param> out;
  out.reserve(std::tuple_size_v<decltype(R::Fields())>);
  std::optional<Param> key_param;
  std::string_view bad;
  record::ForEachField<R>([&](const auto& f) {
    if (f.column.empty() || !bad.empty()) return;
    if (f.column == key) {
      std::vector<Param> one;
      if (!mapper_detail::AppendParam(one, r.*(f.member))) bad = f.column;
      if (!one.empty()) key_param = std::move(one.front());
      return;
    }
    if (f.Has(record::kGenerated)) return;
    if (!mapper_detail::AppendParam(out, r.*(f.member))) bad = f.column;
  });
  if (!bad.empty())
    return mapper_detail::ColumnError(bad, "the record's field cannot be a parameter");
  if (!key_param) return Error::Local("no field for column " + std::string(key));
  out.push_back(std::move(*key_param));
  return out;
}

}  // namespace zandrel::mysql
