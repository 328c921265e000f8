// Account lists held packed (record::PackedList): reading one gives exactly
// what reading the same text into a list of whole records gives (values,
// absent fields, repeated keys, repairs and refusals alike), and a packed
// element gives back the record that was put in.
#include "platform/packed_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "function/user.h"
#include "platform/json/codec.h"
#include "platform/record.h"
#include "support/json_read.h"

namespace zandrel::record {
namespace {

using function::Response;

// The request body of the account routes with the accounts as whole records.
struct WholeAccounts {
  // Has to answer to the same key, "accounts", as function::MutiAccount, because each body below
  // is read into both and the results are compared.
  std::vector<Response> Accounts;
  static constexpr auto Fields() {
    return std::tuple{F("Accounts", "accounts", "", &WholeAccounts::Accounts)};
  }
};

// Every field of the two records, named where they differ; empty when equal.
std::string Differences(const Response& a, const Response& b) {
  std::string out;
  // The fields are optionals and are compared as such, so an absent field differs from an empty
  // text. The "<absent>" in the message is for the reader alone and plays no part in the
  // comparison.
  ForEachField<Response>([&](const auto& f) {
    const auto& x = a.*(f.member);
    const auto& y = b.*(f.member);
    if (x != y) {
      out += std::string(f.name) + ": " + x.value_or("<absent>") + " vs " + y.value_or("<absent>") +
             "\n";
    }
  });
  return out;
}

// The rows carry no expected result: reading into whole records is the reference. A row therefore
// also passes when both readers refuse the body, provided they do so with the same message.
TEST(PackedList, ReadsAsWholeRecordsDo) {
  // 70000 is more than 16 bits can count (65535). The row using it joins two such runs with an
  // escaped newline, which makes one text of 140001 characters once read.
  const std::string long_text(70000, 'x');
  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"two fields", R"({"accounts":[{"accid":"a1","name":"n"}]})"},
      {"every field", R"({"accounts":[{"accid":"a","name":"b","sn":"c","gender":"d",)"
                      R"("email":"e","id_card_number":"f","description":"g",)"
                      R"("telephone_number":"h","mobile":"i","employee_number":"j",)"
                      R"("employee_type":"k","o":"l","supporter_corp_name":"m",)"
                      R"("start_time":"n","end_time":"o","user_password_512":"p"}]})"},
      {"empty texts are present", R"({"accounts":[{"accid":"","name":""}]})"},
      {"empty and null elements", R"({"accounts":[{},null,{"accid":"a"},null]})"},
      {"a key given twice keeps the last", R"({"accounts":[{"accid":"a","accid":"b"}]})"},
      {"null after a text makes it absent", R"({"accounts":[{"accid":"a","accid":null}]})"},
      {"a text after null", R"({"accounts":[{"name":null,"name":"b"}]})"},
      {"keys without regard to case", R"({"accounts":[{"ACCID":"a","Name":"b","O":"c"}]})"},
      {"the exact key wins",
       R"({"accounts":[{"accid":"a","ACCID":"b"},{"ACCID":"b","accid":"a"}]})"},
      {"unknown keys are skipped, whatever they hold",
       R"({"accounts":[{"x":{"accid":"no","y":[1,2.5,true,{"z":null}]},"accid":"a","w":"s"}]})"},
      {"a key longer than any field", R"({"accounts":[{"accid_and_more_and_more":"x"}]})"},
      {"escapes", R"({"accounts":[{"accid":"a\nb\u00e9\ud83d\ude00\"\\\/"}]})"},
      {"a long text in parts",
       R"({"accounts":[{"description":")" + long_text + R"(\n)" + long_text + R"("}]})"},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"accounts\":[{\"accid\":\"a\xff\",\"name\":\"\xc3\xa9\xfe\xe4\xb8\xad\xc3\"}]}"},
      {"invalid UTF-8 in a long text with escapes",
       "{\"accounts\":[{\"description\":\"" + std::string(5000, '\xff') + "\\n" +
           std::string(5000, 'y') + "\xed\xa0\x80\"}]}"},
      {"the list given twice: the last",
       R"({"accounts":[{"accid":"a"}],"accounts":[{"accid":"b"}]})"},
      {"the list null", R"({"accounts":null})"},
      {"the list empty", R"({"accounts":[]})"},
      {"no list", R"({})"},
      {"a number for a text", R"({"accounts":[{"accid":7}]})"},
      {"true for a text", R"({"accounts":[{"name":true}]})"},
      {"an object for a text", R"({"accounts":[{"accid":{}}]})"},
      {"a list for a text", R"({"accounts":[{"accid":["a"]}]})"},
      {"a text for an element", R"({"accounts":["a"]})"},
      {"a number for an element", R"({"accounts":[{"accid":"a"},7]})"},
      {"a list for an element", R"({"accounts":[[]]})"},
      {"an object for the list", R"({"accounts":{"accid":"a"}})"},
      {"bad syntax in an element", R"({"accounts":[{"accid":"a",}]})"},
      {"text after the value", R"({"accounts":[{"accid":"a"}]} x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both targets are made anew for each row; otherwise a field absent from this body could still
    // hold a text from the row before.
    WholeAccounts whole;
    function::MutiAccount packed;
    std::string whole_err, packed_err;
    const bool whole_ok = test::ReadInto(c.body, whole, whole_err);
    const bool packed_ok = test::ReadInto(c.body, packed, packed_err);
    ASSERT_EQ(packed_ok, whole_ok) << packed_err << " / " << whole_err;
    EXPECT_EQ(packed_err, whole_err);
    if (!whole_ok) continue;
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(packed.Accounts.size(), whole.Accounts.size());
    for (std::size_t i = 0; i < whole.Accounts.size(); ++i) {
      EXPECT_EQ(Differences(packed.Accounts[i], whole.Accounts[i]), "") << "element " << i;
    }
    // Writing is compared too, so a packed list has to come out of the codec as the same JSON as
    // the whole records, absent and empty texts included.
    EXPECT_EQ(json::Write(packed), json::Write(whole));
  }
}

// Works without JSON: records go in through push_back and come out by iteration and by Unpack, the
// two ways of reading that are compared with the input here.
TEST(PackedList, GivesBackWhatWasPutIn) {
  Response full;
  std::size_t n = 0;
  // Gives each field a text and a length of its own: the first is "value 1" and 7 letters, 14
  // characters, the second "value 2" and 14 letters, 21 characters. A text cut at the wrong place
  // or taken from a neighbour then shows up as a difference.
  ForEachField<Response>([&](const auto& f) {
    ++n;
    full.*(f.member) = "value " + std::to_string(n) + std::string(n * 7, 'v');
  });
  Response sparse;
  sparse.Account_id = "only-id";
  sparse.Password_sha512 = std::string(128, 'f');
  // Present but empty texts, which must not come back as absent.
  Response empties;
  empties.Account_id = "";
  empties.Name = "";
  Response binary;
  // The explicit length keeps all four bytes; built from the literal alone, the string would end
  // at the zero byte and hold just "a".
  binary.Description = std::string("a\0b\xff", 4);
  struct Case {
    std::string name;
    std::vector<Response> records;
  };
  // In the mixed row a record without texts stands between records that have some, so the elements
  // after it must still find their own.
  const Case cases[] = {
      {"nothing", {}},
      {"one record without texts", {Response{}}},
      {"every field present", {full}},
      {"sparse, empty, binary and absent, mixed", {sparse, empties, Response{}, binary, full}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackedList<Response> list;
    for (const Response& r : c.records) list.push_back(r);
    ASSERT_EQ(list.size(), c.records.size());
    EXPECT_EQ(list.empty(), c.records.empty());
    std::size_t i = 0;
    // A const reference works whether the iterator hands out a stored record or one built on the
    // spot, whose life it extends to the end of the loop body.
    for (const Response& r : list) {
      EXPECT_EQ(Differences(r, c.records[i]), "") << "element " << i;
      ++i;
    }
    // Catches an iteration that stops early, which the comparisons inside the loop would not
    // notice.
    EXPECT_EQ(i, c.records.size());
    // A run of elements, cut at the end of the list.
    if (c.records.size() > 1) {
      // Asks for up to 100 elements from index 1. Of the five in the mixed row, the four at 1 to 4
      // come back.
      const std::vector<Response> run = list.Unpack(1, 100);
      ASSERT_EQ(run.size(), c.records.size() - 1);
      for (std::size_t k = 0; k < run.size(); ++k) {
        EXPECT_EQ(Differences(run[k], c.records[k + 1]), "") << "run element " << k;
      }
    }
    // A start equal to the size is allowed and gives an empty run, also for the empty list, where
    // that start is 0.
    EXPECT_TRUE(list.Unpack(c.records.size(), 10).empty());
  }
}

}  // namespace
}  // namespace zandrel::record
