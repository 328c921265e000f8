#pragma once
// One description per record: each record type lists its fields once, with
// the field's own name, its JSON/YAML key and its SQL column. The JSON codec,
// the YAML reader, the row mapper and the text dumps all work from it.
//
//   struct Inner {
//     std::string Id;
//     static constexpr auto Fields() {
//       return std::tuple{record::F("Id", "id", "", &Inner::Id)};
//     }
//   };
//
// A field bound to a text column may also carry the column's size, so that a
// value too long for it is refused before any statement runs:
//   record::F("Name", "", "name", &User::Name).Chars(128)   // VARCHAR(128)
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace zandrel::record {

enum Flags : unsigned {
  kPlain = 0,
  kOmitEmpty = 1,  // JSON: leave the key out when the value is empty/absent
  kSecret = 2,     // dumps show a fixed mask instead of the value
  kGenerated = 4,  // SQL: the database fills the column (an auto-increment id):
                   // reads map it, inserts and updates never write it
  kDumpIfSet = 8,  // dumps: a text field is left out while it is empty (a setting
                   // added later, so that dumps without it stay as they were)
};

inline constexpr std::string_view kMask = "***";

template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view name;    // the field's name, as dumps show it
  std::string_view key;     // JSON/YAML key; empty: not carried in JSON
  std::string_view column;  // SQL column; empty: not bound to a column
  T R::*member;
  unsigned flags = kPlain;
  // SQL: the most characters (Unicode code points, as VARCHAR(n) counts them)
  // the column holds; 0 when no size is given.
  std::size_t chars = 0;

  constexpr bool Has(unsigned f) const { return (flags & f) != 0; }
  // The field with the column's size.
  constexpr Field Chars(std::size_t n) const {
    Field out = *this;
    out.chars = n;
    return out;
  }
};

template <class R, class T>
constexpr Field<R, T> F(std::string_view name, std::string_view key, std::string_view column,
                        T R::*member, unsigned flags = kPlain) {
  return Field<R, T>{name, key, column, member, flags, 0};
}

template <class R>
concept Described = requires {
  R::Fields();
};

// R's description, made once at compile time: walking the fields at run time
// reads this table instead of building the tuple on each call.
template <class R>
inline constexpr auto kFieldsOf = R::Fields();

// Calls fn(field) for every field of R, in field order.
template <Described R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, kFieldsOf<R>);
}

// The SQL column of R's field `member`; empty when it has none.
template <Described R, class T>
constexpr std::string_view ColumnOf(T R::*member) {
  std::string_view column;
  ForEachField<R>([&](const auto& f) {
    if constexpr (std::is_same_v<decltype(f.member), T R::*>) {
      if (f.member == member) column = f.column;
    }
  });
  return column;
}

// The size of the column of R's field `member` (Field::chars); 0 when none
// is given.
template <Described R, class T>
constexpr std::size_t CharsOf(T R::*member) {
  std::size_t chars = 0;
  ForEachField<R>([&](const auto& f) {
    if constexpr (std::is_same_v<decltype(f.member), T R::*>) {
      if (f.member == member) chars = f.chars;
    }
  });
  return chars;
}

// ---- Checks on a description, made at compile time. The JSON codec asserts
// them for every record it reads or writes; the row mapper may do the same.
namespace detail {
// True when the non-empty JSON keys (or SQL columns) of R's fields are
// pairwise different. An empty key or column means "not carried", so empty
// ones may repeat.
template <Described R>
constexpr bool NamesUnique(bool columns) {
  std::array<std::string_view, std::tuple_size_v<decltype(R::Fields())>> names{};
  std::size_t n = 0;
  ForEachField<R>([&](const auto& f) { names[n++] = columns ? f.column : f.key; });
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (!names[i].empty() && names[i] == names[j]) return false;
    }
  }
  return true;
}
}  // namespace detail

// No two fields of R share a non-empty JSON key (compared exactly: keys that
// differ in case only are allowed, the reader prefers the exact one).
template <Described R>
inline constexpr bool kUniqueKeys = detail::NamesUnique<R>(false);

// No two fields of R share a non-empty SQL column.
template <Described R>
inline constexpr bool kUniqueColumns = detail::NamesUnique<R>(true);

template <Described R>
inline constexpr bool kValidDescription = kUniqueKeys<R>&& kUniqueColumns<R>;

// A described record whose keys and columns are each unique.
template <class R>
concept ValidDescription = Described<R> && kValidDescription<R>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- Default text form of a value, as the progress lines and dumps show it.
// Records are "{v1 v2 ...}", or "{Name:v1 Name2:v2 ...}" with names; lists are
// "[a b]"; an absent optional is "<nil>". A present optional string is shown
// as an opaque "0x..." token, never as its text.
template <class T>
void AppendText(std::string& out, const T& v, bool names);

namespace detail {
inline void AppendOpaque(std::string& out, const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  out += buf;
}
}  // namespace detail

template <class T>
void AppendText(std::string& out, const T& v, bool names) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "<nil>";
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      detail::AppendOpaque(out, &*v);
    } else {
      AppendText(out, *v, names);
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      AppendText(out, v[i], names);
    }
    out += ']';
  } else if constexpr (Described<T>) {
    out += '{';
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v.*(f.member))>, std::string>) {
        if (f.Has(kDumpIfSet) && (v.*(f.member)).empty()) return;
      }
      if (!first) out += ' ';
      first = false;
      if (names) {
        out += f.name;
        out += ':';
      }
      if (f.Has(kSecret)) {
        out += kMask;
      } else {
        AppendText(out, v.*(f.member), names);
      }
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

// "%v": values only.
template <class T>
std::string Text(const T& v) {
  std::string s;
  AppendText(s, v, false);
  return s;
}

// "%+v": records with their field names.
template <class T>
std::string TextWithNames(const T& v) {
  std::string s;
  AppendText(s, v, true);
  return s;
}

}  // namespace zandrel::record
