/*
 * Looks up externalIds in both directions on the calling thread's pool, value to ids and ids to
 * values, and passes a database error back unchanged.
 */
#include "store/external_ids.h"

#include "store/db.h"
#include "store/pages.h"

namespace zandrel::store::external_ids {
namespace {

constexpr const char* kIdsWithSql =
    "select resource_id from zandrel_external_id where resource_type=? and external_id=?";
constexpr const char* kOfIdsSql =
    "select resource_id,external_id from zandrel_external_id where resource_type=? and "
    "resource_id in (";

}  // namespace

Task<mysql::Result<std::vector<std::string>>> IdsWith(std::string_view type,
                                                      const std::string& value) {
  const std::string type_text(type);
  co_return co_await QueryStrings(kIdsWithSql, type_text, value);
}

Task<mysql::Result<std::map<std::string, std::string>>> OfIds(std::string_view type,
                                                              const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  // Without ids the statement would end in "in ()", a syntax error in MySQL.
  if (ids.empty()) co_return out;
  const std::string sql = kOfIdsSql + pages::Placeholders(ids.size()) + ")";
  // The type goes first because its placeholder precedes the list: two ids make three parameters.
  std::vector<mysql::Param> params{mysql::ToParam(type)};
  for (const std::string& id : ids) params.push_back(mysql::ToParam(id));
  auto rows = co_await pages::Query(sql, params);
  if (!rows) co_return rows.Err();
  for (const auto& row : rows->rows) {
    // An id without a row is simply absent from the map, so callers must not expect one entry per
    // id.
    if (row.At(0) && row.At(1)) out.emplace(*row.At(0), *row.At(1));
  }
  co_return out;
}

}  // namespace zandrel::store::external_ids
