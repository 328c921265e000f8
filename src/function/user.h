#pragma once
// Accounts: the account record, its envelopes and result codes, the lookup
// `Query`, and the five account operations on the table `user`. Every route
// here runs behind the token check; every reply has status 200 and the
// server's default content type, failures included.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/http/types.h"
#include "platform/mysql/async_pool.h"
#include "platform/packed_list.h"
#include "platform/record.h"
#include "platform/task.h"

namespace zandrel::function {

// One account as it travels in requests, replies and rows of `user`. Every
// field is opaque text: absent (JSON key missing or null, SQL NULL) or present,
// possibly empty. Field order is the order of the JSON keys and of the
// columns in the account statements.
struct Response {
  std::optional<std::string> Account_id, Name, Sn, Gender, Email, Id_card_number, Description,
      Telephone_number, Mobile, Employee_number, Employee_type, Organize, Supporter_corp_name,
      Start_time, End_time, Password_sha512;

  static constexpr auto Fields() {
    using record::F;
    constexpr unsigned o = record::kOmitEmpty;  // absent: key left out; empty text: written
    using R = Response;
    return std::tuple{
        F("Account_id", "accid", "account_id", &R::Account_id, o),
        F("Name", "name", "name", &R::Name, o),
        F("Sn", "sn", "sn", &R::Sn, o),
        F("Gender", "gender", "gender", &R::Gender, o),
        F("Email", "email", "email", &R::Email, o),
        F("Id_card_number", "id_card_number", "id_card_number", &R::Id_card_number, o),
        F("Description", "description", "description", &R::Description, o),
        F("Telephone_number", "telephone_number", "telephone_number", &R::Telephone_number, o),
        F("Mobile", "mobile", "mobile", &R::Mobile, o),
        F("Employee_number", "employee_number", "employee_number", &R::Employee_number, o),
        F("Employee_type", "employee_type", "employee_type", &R::Employee_type, o),
        F("Organize", "o", "organize", &R::Organize, o),
        F("Supporter_corp_name", "supporter_corp_name", "supporter_corp_name",
          &R::Supporter_corp_name, o),
        F("Start_time", "start_time", "start_time", &R::Start_time, o),
        F("End_time", "end_time", "end_time", &R::End_time, o),
        F("Password_sha512", "user_password_512", "password_sha512", &R::Password_sha512, o)};
  }
};

// A whole row of `user` (all 28 columns), as the role operations read an
// account's rows and copy one with another group_name (the copy gets an id of
// its own: `id` is generated). Not carried in JSON. The sizes of the text
// columns are those of db/schema.sql; writes check values against them.
struct User {
  std::int64_t Id = 0;
  std::optional<std::string> Account_id, Name, Real_name, Sn, Gender, Email, Id_card_number,
      Description, Telephone_number, Phone, Mobile, Employee_number, Employee_type, Organize,
      Supporter_corp_name, Start_time, End_time, Password, Password_sha512;
  std::optional<std::int64_t> Change_password_flag;
  std::optional<std::string> Password_expiration, Status, User_expiration, Group_name, Profile,
      Create_time, Update_time;

  static constexpr auto Fields() {
    using record::F;
    using U = User;
    return std::tuple{
        F("Id", "", "id", &U::Id, record::kGenerated),
        F("Account_id", "", "account_id", &U::Account_id).Chars(128),
        F("Name", "", "name", &U::Name).Chars(128),
        F("Real_name", "", "real_name", &U::Real_name).Chars(128),
        F("Sn", "", "sn", &U::Sn).Chars(128),
        F("Gender", "", "gender", &U::Gender).Chars(16),
        F("Email", "", "email", &U::Email).Chars(255),
        F("Id_card_number", "", "id_card_number", &U::Id_card_number).Chars(64),
        F("Description", "", "description", &U::Description).Chars(1024),
        F("Telephone_number", "", "telephone_number", &U::Telephone_number).Chars(64),
        F("Phone", "", "phone", &U::Phone).Chars(64),
        F("Mobile", "", "mobile", &U::Mobile).Chars(64),
        F("Employee_number", "", "employee_number", &U::Employee_number).Chars(64),
        F("Employee_type", "", "employee_type", &U::Employee_type).Chars(64),
        F("Organize", "", "organize", &U::Organize).Chars(255),
        F("Supporter_corp_name", "", "supporter_corp_name", &U::Supporter_corp_name).Chars(255),
        F("Start_time", "", "start_time", &U::Start_time).Chars(64),
        F("End_time", "", "end_time", &U::End_time).Chars(64),
        F("Password", "", "password", &U::Password).Chars(255),
        F("Password_sha512", "", "password_sha512", &U::Password_sha512).Chars(255),
        F("Change_password_flag", "", "change_password_flag", &U::Change_password_flag),
        F("Password_expiration", "", "password_expiration", &U::Password_expiration),
        F("Status", "", "status", &U::Status).Chars(32),
        F("User_expiration", "", "user_expiration", &U::User_expiration),
        F("Group_name", "", "group_name", &U::Group_name).Chars(128),
        F("Profile", "", "profile", &U::Profile).Chars(1024),
        F("Create_time", "", "create_time", &U::Create_time),
        F("Update_time", "", "update_time", &U::Update_time)};
  }
};

// Request body of create, update and delete; reply of the list query. The
// accounts are held packed: a body of a million accounts that each carry
// only an accid holds those ids, not a million whole records.
struct MutiAccount {
  record::PackedList<Response> Accounts;
  static constexpr auto Fields() {
    return std::tuple{record::F("Accounts", "accounts", "", &MutiAccount::Accounts)};
  }
};

// Reply of the single-account query.
struct SingleAccount {
  Response Account;
  static constexpr auto Fields() {
    return std::tuple{record::F("Account", "account", "", &SingleAccount::Account)};
  }
};

// One account in a group of results.
struct Inner {
  std::string Id;
  static constexpr auto Fields() { return std::tuple{record::F("Id", "id", "", &Inner::Id)}; }
};

// One group of accounts that share a result code.
struct SingleReturn {
  std::string Code_number;
  std::vector<Inner> Accid;
  static constexpr auto Fields() {
    return std::tuple{record::F("Code_number", "code_number", "", &SingleReturn::Code_number),
                      record::F("Accid", "accid", "", &SingleReturn::Accid)};
  }
};

// Reply of create, update and delete.
struct ReturnFormat {
  std::vector<SingleReturn> Return;
  static constexpr auto Fields() {
    return std::tuple{record::F("Return", "return", "", &ReturnFormat::Return)};
  }
};

// The record with every field that is present with empty text made absent
// (a copy: pass an rvalue to reuse the texts).
Response empty2nil(Response r);
void EmptyToNil(Response& r);  // the same, in place

// True exactly when a row of `user` carries `accid` and could be read; false
// when no row does or the lookup failed (printing " query accid: <error>").
Task<bool> Query(const std::string& accid);

// GET /api/rest/aaaa/v1/security/users/{id}
Task<void> QueryRowDemo(http::ResponseWriter& w, http::Request& r);
// GET /api/rest/aaaa/v1/security/users
Task<void> QueryMultiRowDemo(http::ResponseWriter& w, http::Request& r);
// POST /api/rest/aaaa/v1/security/users
Task<void> InsertRowDemo(http::ResponseWriter& w, http::Request& r);
// PUT /api/rest/aaaa/v1/security/users
Task<void> UpdateRowDemo(http::ResponseWriter& w, http::Request& r);
// DELETE /api/rest/aaaa/v1/security/users
Task<void> DeleteRowDemo(http::ResponseWriter& w, http::Request& r);

// Takes the creation locks of `ids` (in the batch's lock order; one lock per
// identifier as the column `user.account_id` compares it) on `tx`'s
// connection, each waiting at most the session's lock wait: two creations of
// one identifier, through the account routes or SCIM, run one after the
// other, so the second sees the first's row. The locks are released when the
// transaction has ended.
Task<mysql::Result<void>> CreationLocks(mysql::AsyncTransaction& tx,
                                        const std::vector<std::string>& ids);

}  // namespace zandrel::function
