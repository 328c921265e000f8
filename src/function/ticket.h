#pragma once
// Single sign-on: a ticket from the platform resolves to the accounts that
// own it. Reads only; writes no audit row.
#include <optional>
#include <string>
#include <vector>

#include "platform/http/types.h"
#include "platform/record.h"

namespace zandrel::function {

struct RecMsg {
  std::string Ticket;
  static constexpr auto Fields() {
    return std::tuple{record::F("Ticket", "ticket", "", &RecMsg::Ticket)};
  }
};

// One account of a ticket; a NULL column leaves its key out.
struct Account {
  std::optional<std::string> Accid, Name, EmpNo, IdCardNum, Phone, Mobile, Email;
  static constexpr auto Fields() {
    using record::F;
    constexpr unsigned o = record::kOmitEmpty;
    return std::tuple{F("Accid", "accid", "account_id", &Account::Accid, o),
                      F("Name", "name", "name", &Account::Name, o),
                      F("EmpNo", "empNo", "employee_number", &Account::EmpNo, o),
                      F("IdCardNum", "idCardNum", "id_card_number", &Account::IdCardNum, o),
                      F("Phone", "phone", "phone", &Account::Phone, o),
                      F("Mobile", "mobile", "mobile", &Account::Mobile, o),
                      F("Email", "email", "email", &Account::Email, o)};
  }
};

struct Sso {
  std::string Result;          // "1" success, "0" failure
  std::string Result_msg;      // "success" on success
  std::string Result_msgcode;  // never filled
  std::vector<function::Account> Account;
  std::string Rootticket;
  static constexpr auto Fields() {
    using record::F;
    constexpr unsigned o = record::kOmitEmpty;
    return std::tuple{F("Result", "result", "", &Sso::Result, o),
                      F("Result_msg", "Result_msg", "", &Sso::Result_msg, o),
                      F("Result_msgcode", "Result_msgcode", "", &Sso::Result_msgcode, o),
                      F("Account", "account", "", &Sso::Account, o),
                      F("Rootticket", "rootticket", "", &Sso::Rootticket, o)};
  }
};

struct ResponseMsg {
  function::Sso Sso;
  static constexpr auto Fields() {
    return std::tuple{record::F("Sso", "sso", "", &ResponseMsg::Sso)};
  }
};

// POST "/api/rest/aaaa/v1/security/authentication/token".
Task<void> QryUserByTicket(http::ResponseWriter& w, http::Request& r);

}  // namespace zandrel::function
