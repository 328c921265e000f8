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
#include "platform/packed_list.h"
#include "platform/record.h"
#include "platform/task.h"
#include "store/accounts.h"

namespace zandrel::function {

// One account as it travels in requests, replies and rows of `user` (16 of
// its columns; store/accounts.h builds the statements from these fields).
// Every field is opaque text: absent (JSON key missing or null, SQL NULL) or
// present, possibly empty. Field order is the order of the JSON keys and of
// the columns in the account statements.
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

}  // namespace zandrel::function
