#pragma once
// The body-reader check shared by the json_* targets: whatever text reads
// into a record must write back to text that reads into an equal record, and
// writing that second record must give the same text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/json/codec.h"
#include "platform/packed_list.h"
#include "platform/record.h"

namespace zandrel::fuzz {

// Field-by-field equality over a record's description. Fields without a JSON
// key are never read, so they are left out of the comparison.
template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (record::Described<T>) {
    bool same = true;
    record::ForEachField<T>([&](const auto& f) {
      if (!f.key.empty()) same = same && Same(a.*(f.member), b.*(f.member));
    });
    return same;
  } else if constexpr (record::IsVector<T>::value || record::IsPackedList<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (record::IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || Same(*a, *b));
  } else {
    return a == b;
  }
}

template <class T>
int RoundTrip(const std::uint8_t* data, std::size_t size) {
  const Result<T> first = json::Read<T>(AsText(data, size));
  if (!first) {
    Require(!first.Err().Text().empty(), "a refused body comes with a reason");
    return 0;
  }
  const std::string written = json::Write(*first);
  const Result<T> second = json::Read<T>(written);
  Require(second.Ok(), "written JSON reads back");
  Require(Same(*first, *second), "the record read back equals the one written");
  Require(json::Write(*second) == written, "writing the record read back gives the same text");
  return 0;
}

}  // namespace zandrel::fuzz
