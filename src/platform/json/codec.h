#pragma once
// JSON reading and writing for described records (see platform/record.h).
//
// Reading: keys match a field's key exactly, else without regard to letter
// case; unknown keys are ignored; null or a missing key leaves an optional
// absent and a plain value as it was; a value of the wrong kind, bad syntax or
// anything after the top-level value makes the whole text unreadable.
//
// Writing: compact, keys in field order, absent optionals written as null
// unless the field is marked kOmitEmpty (then left out, as are empty texts and
// empty lists), an empty list written as null; "<", ">", "&", U+2028 and
// U+2029 escaped; invalid UTF-8 written as U+FFFD.
//
// Stateless; any thread may call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/packed_list.h"
#include "platform/record.h"
#include "platform/result.h"

namespace zandrel::json {

// ---------------------------------------------------------------- reading
//
// Reading streams: the parser (in codec.cc) reports each token, and a stack
// of frames, one per open array or object, stores it straight into its place
// in `out`. No parsed document is kept, so reading needs about the memory of
// the values it stores. The parser sees no C++ types: each type it can fill
// has one constant table (detail::Reader) made by the templates below, with
// its shape, its name for error texts and the few operations the parser needs.
//
// Beyond the rules above: exact duplicate keys keep the last value (a record
// given twice is read afresh the second time); a wrong kind fails even under a
// key that is given again later; invalid UTF-8 in strings reads as U+FFFD;
// integer fields take only integers that fit 64 bits; arrays and objects nest
// at most 64 levels; an empty text fails with "json: unexpected end of JSON
// input"; a wrong kind fails with "json: cannot read <kind> into <key> of type
// <type>" (key "value" at the top).
//
// Memory: a short text can ask for large values (each "{}" in a list of
// records is a whole record, and a list grows by doubling), so reading keeps
// count of the heap blocks that the lists and strings it fills hold, each
// with the allocator's overhead, and refuses to grow one past a budget: by
// default 4 times the text plus 16 MiB (ReadBudget). A list of text records
// held packed (record::PackedList) costs what its elements carry: each text
// given takes its bytes and 5 more, each element 4 more, so its charge
// follows the text and not the size of the record. The count is checked
// before each block is allocated, so a text over the budget fails with
// "json: reading would take more than <budget> bytes of memory, the limit for
// a text of <size> bytes" before any block of that size is made. A list that
// cannot double within the budget grows by what still fits. What the caller's
// `out` held before is not counted, nor is memory that a value given again
// under a repeated key gives back (so the count never falls short).

// The memory reading may take for a text of `text_bytes`.
inline constexpr std::size_t kReadBudgetBase = std::size_t{16} << 20;
constexpr std::size_t ReadBudget(std::size_t text_bytes) {
  return 4 * text_bytes + kReadBudgetBase;
}

// The budget of one reading, and what it took.
struct ReadMemory {
  std::size_t budget = 0;  // bytes the values read may hold at once
  std::size_t peak = 0;    // set by reading: the most they held at once
};

namespace detail {

// kPacked: a record::PackedList, read from an array like a list.
enum class Shape : unsigned char { kString, kInteger, kOptional, kList, kRecord, kPacked };

struct FieldReader;

// How to fill one C++ type. Addresses are passed as void* and converted back
// only by the functions of the table made for that very type.
struct Reader {
  Shape shape;
  std::string_view type_name;      // for error texts: "string", "integer", "list", "object"
  const Reader* inner = nullptr;   // kOptional: the held type; kList, kPacked: the element type
  void (*reset)(void*) = nullptr;  // kOptional: make absent; kList, kPacked: empty; kRecord: R{}
  void* (*add)(void*) = nullptr;   // kOptional: make present; kList: append; gives the new value
  const FieldReader* fields = nullptr;  // kRecord: its fields, in field order
  std::size_t field_count = 0;
  std::size_t longest_key = 0;  // kRecord: a longer key cannot match
  // kList: the size of one element, the list's size and capacity, and a
  // reserve that allocates exactly the capacity asked for (it is always more
  // than the present one).
  std::size_t element_size = 0;
  std::size_t (*size)(const void*) = nullptr;
  std::size_t (*capacity)(const void*) = nullptr;
  void (*reserve)(void*, std::size_t) = nullptr;
  // kPacked: the list's storage.
  record::PackedRecords* (*packed)(void*) = nullptr;
};

struct FieldReader {
  std::string_view key;  // empty: the field is not carried in JSON
  const Reader* reader;
  void* (*member)(void* record);  // the field's address in a record
};

template <class T>
constexpr Reader MakeReader();

template <class T>
inline constexpr Reader kReader = MakeReader<T>();

template <class R, std::size_t I>
void* MemberOf(void* record) {
  constexpr auto field = std::get<I>(R::Fields());
  return &(static_cast<R*>(record)->*field.member);
}

template <class R, std::size_t... I>
constexpr std::array<FieldReader, sizeof...(I)> MakeFieldReaders(std::index_sequence<I...>) {
  constexpr auto fields = R::Fields();
  return {FieldReader{std::get<I>(fields).key,
                      &kReader<typename std::tuple_element_t<I, decltype(fields)>::Type>,
                      &MemberOf<R, I>}...};
}

template <class R>
inline constexpr auto kFieldReaders =
    MakeFieldReaders<R>(std::make_index_sequence<std::tuple_size_v<decltype(R::Fields())>>());

template <class T>
constexpr Reader MakeReader() {
  if constexpr (std::is_same_v<T, std::string>) {
    return {Shape::kString, "string"};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return {Shape::kInteger, "integer"};
  } else if constexpr (record::IsOptional<T>::value) {
    using V = typename T::value_type;
    return {Shape::kOptional, kReader<V>.type_name, &kReader<V>,
            [](void* p) { static_cast<T*>(p)->reset(); },
            [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); }};
  } else if constexpr (record::IsPackedList<T>::value) {
    return {.shape = Shape::kPacked,
            .type_name = "list",
            .inner = &kReader<typename T::value_type>,
            // Emptied and its buffers given back: a list read afresh counts
            // every block it takes.
            .reset = [](void* p) { static_cast<T*>(p)->Release(); },
            .packed = [](void* p) -> record::PackedRecords* { return static_cast<T*>(p); }};
  } else if constexpr (record::IsVector<T>::value) {
    return {.shape = Shape::kList,
            .type_name = "list",
            .inner = &kReader<typename T::value_type>,
            .reset = [](void* p) { static_cast<T*>(p)->clear(); },
            .add = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); },
            .element_size = sizeof(typename T::value_type),
            .size = [](const void* p) { return static_cast<const T*>(p)->size(); },
            .capacity = [](const void* p) { return static_cast<const T*>(p)->capacity(); },
            .reserve = [](void* p, std::size_t n) { static_cast<T*>(p)->reserve(n); }};
  } else if constexpr (record::Described<T>) {
    static_assert(record::kUniqueKeys<T>, "two fields of this record share a JSON key");
    static_assert(record::kUniqueColumns<T>, "two fields of this record share an SQL column");
    std::size_t longest = 0;
    for (const FieldReader& f : kFieldReaders<T>)
      longest = f.key.size() > longest ? f.key.size() : longest;
    return {Shape::kRecord,
            "object",
            nullptr,
            [](void* p) { *static_cast<T*>(p) = T{}; },
            nullptr,
            kFieldReaders<T>.data(),
            kFieldReaders<T>.size(),
            longest};
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
}

// Parses `text` into the value at `out`, which `reader` describes, within
// `memory.budget`; sets `memory.peak`.
bool ReadInto(std::string_view text, const Reader& reader, void* out, std::string& err,
              ReadMemory& memory);

}  // namespace detail

// Reads `text` into `out` as it stands: a field the text leaves out, or sets
// to null where the field cannot hold null, keeps its value. Within
// `memory.budget`; `memory.peak` tells what reading took. The failure's text
// is the reason; `out` may then hold part of what was read.
template <class T>
Result<void> ReadInto(std::string_view text, T& out, ReadMemory& memory) {
  std::string err;
  if (!detail::ReadInto(text, detail::kReader<T>, &out, err, memory)) {
    return Failure{std::move(err)};
  }
  return {};
}

// Reads `text` into a fresh T within `memory.budget` (see ReadInto).
template <class T>
Result<T> Read(std::string_view text, ReadMemory& memory) {
  T out{};
  if (Result<void> read = ReadInto(text, out, memory); !read) return read.Err();
  return out;
}

// The same within the budget for a text of its size (ReadBudget).
template <class T>
Result<T> Read(std::string_view text) {
  ReadMemory memory{ReadBudget(text.size())};
  return Read<T>(text, memory);
}

// ---------------------------------------------------------------- writing

template <class T>
void Encode(std::string& out, const T& v);

namespace detail {

// Appends `s` as a JSON string, escaped as the header comment says.
void AppendQuoted(std::string& out, std::string_view s);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || record::IsVector<T>::value) {
    return v.empty();
  } else if constexpr (record::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else {
    return false;  // records are never left out
  }
}

}  // namespace detail

template <class T>
void Encode(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    detail::AppendQuoted(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (record::IsOptional<T>::value) {
    if (v) {
      Encode(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (record::IsVector<T>::value || record::IsPackedList<T>::value) {
    if (v.empty()) {
      out += "null";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Encode(out, v[i]);
    }
    out += ']';
  } else if constexpr (record::Described<T>) {
    static_assert(record::kUniqueKeys<T>, "two fields of this record share a JSON key");
    static_assert(record::kUniqueColumns<T>, "two fields of this record share an SQL column");
    out += '{';
    bool first = true;
    record::ForEachField<T>([&](const auto& f) {
      const auto& value = v.*(f.member);
      if (f.key.empty() || (f.Has(record::kOmitEmpty) && detail::IsEmpty(value))) return;
      if (!first) out += ',';
      first = false;
      detail::AppendQuoted(out, f.key);
      out += ':';
      Encode(out, value);
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type");
  }
}

template <class T>
std::string Write(const T& v) {
  std::string out;
  Encode(out, v);
  return out;
}

}  // namespace zandrel::json
