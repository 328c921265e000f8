/*
 * Looks up a row's value by column name and reduces a whole result to its first row.
 */
#include "platform/mysql/types.h"

namespace zandrel::mysql {

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const Value* Row::Find(std::string_view column) const {
  // Bounded by the values, so columns_ must hold at least as many names.
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if ((*columns_)[i] == column) return &values_[i];
  }
  return nullptr;
}

Result<Row> FirstRow(Result<Rows> rows) {
  if (!rows) return rows.Err();
  if (rows->rows.empty()) return Error::NoRows();
  return std::move(rows->rows.front());
}

}  // namespace zandrel::mysql
