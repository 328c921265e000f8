#pragma once
// Account bodies of the shape the account routes read, `count` elements long,
// for the tests of the memory reading takes.
#include <cstdio>
#include <string>
#include <string_view>

namespace zandrel::test {

enum class Element {
  kEmpty,    // {}
  kNull,     // null
  kId,       // {"accid":"ba-N"}, the shape of a delete
  kFull,     // every one of the 16 fields of an account filled
  kShortId,  // {"accid":"uNNNNNNN"}: seven digits, 21 bytes with the comma
  kIdName,   // {"accid":"ba-N","name":"n"}
};

inline void AppendElement(std::string& body, Element kind, long i) {
  char buf[1024];
  int n = 0;
  switch (kind) {
    case Element::kEmpty:
      n = std::snprintf(buf, sizeof buf, "{}");
      break;
    case Element::kNull:
      n = std::snprintf(buf, sizeof buf, "null");
      break;
    case Element::kId:
      n = std::snprintf(buf, sizeof buf, R"({"accid":"ba-%ld"})", i);
      break;
    case Element::kShortId:
      n = std::snprintf(buf, sizeof buf, R"({"accid":"u%07ld"})", i % 10000000);
      break;
    case Element::kIdName:
      n = std::snprintf(buf, sizeof buf, R"({"accid":"ba-%ld","name":"n"})", i);
      break;
    case Element::kFull:
      n = std::snprintf(
          buf, sizeof buf,
          R"({"accid":"ba-%ld","name":"name-%ld","sn":"User %ld","gender":"1",)"
          R"("email":"ba-%ld@example.com","id_card_number":"1101011990%08ld",)"
          R"("description":"bench account","telephone_number":"010-%08ld","mobile":"138%08ld",)"
          R"("employee_number":"E%ld","employee_type":"staff","o":"Network Operations",)"
          R"("supporter_corp_name":"Example Networks Ltd","start_time":"2024-01-01 00:00:00",)"
          R"("end_time":"2034-01-01 00:00:00","user_password_512":"%064lx%064lx"})",
          i, i, i, i, i % 100000000, i % 100000000, i % 100000000, i, i * 2654435761L, i);
      break;
  }
  body.append(buf, static_cast<std::size_t>(n));
}

// {"accounts":[...]} of `count` elements of `kind`.
inline std::string AccountsBody(Element kind, long count) {
  std::string body = R"({"accounts":[)";
  for (long i = 1; i <= count; ++i) {
    if (i > 1) body += ',';
    AppendElement(body, kind, i);
  }
  body += "]}";
  return body;
}

// The same with as many elements as make about `bytes` of body.
inline std::string AccountsBodyOfSize(Element kind, std::size_t bytes) {
  std::string body = R"({"accounts":[)";
  body.reserve(bytes + 1024);
  for (long i = 1; body.size() + 2 < bytes; ++i) {
    if (i > 1) body += ',';
    AppendElement(body, kind, i);
  }
  body += "]}";
  return body;
}

}  // namespace zandrel::test
