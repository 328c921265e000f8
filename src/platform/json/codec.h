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
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

namespace zandrel::json {

// A parsed JSON value. The parser's own types stay inside codec.cc.
struct Node;

namespace detail {
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
Kind KindOf(const Node& n);
std::string_view KindName(Kind k);
// Text of a string node, with invalid UTF-8 replaced by U+FFFD.
std::string StringOf(const Node& n);
// False when the number is not an integer that fits 64 bits.
bool IntegerOf(const Node& n, std::int64_t& out);
std::size_t Size(const Node& n);  // elements of an array or members of an object
const Node& ElementAt(const Node& n, std::size_t i);
std::string_view KeyAt(const Node& n, std::size_t i);
const Node& ValueAt(const Node& n, std::size_t i);
bool EqualFold(std::string_view a, std::string_view b);
void AppendQuoted(std::string& out, std::string_view s);
}  // namespace detail

// Owns a parsed text.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // Parses `text`; on failure returns false with a message in `err`.
  bool Parse(std::string_view text, std::string& err);
  const Node& Root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- reading

template <class T>
bool Decode(const Node& n, T& out, std::string& err, std::string_view where);

namespace detail {

inline bool WrongKind(const Node& n, std::string_view want, std::string_view where,
                      std::string& err) {
  err = "json: cannot read ";
  err += KindName(KindOf(n));
  err += " into ";
  err += where.empty() ? std::string_view("value") : where;
  err += " of type ";
  err += want;
  return false;
}

template <record::Described R>
bool DecodeRecord(const Node& n, R& out, std::string& err) {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(R::Fields())>;
  for (std::size_t m = 0; m < Size(n); ++m) {
    std::string_view key = KeyAt(n, m);
    // Exact key first, then the first key equal without regard to case.
    std::size_t match = kCount;
    for (int pass = 0; pass < 2 && match == kCount; ++pass) {
      std::size_t i = 0;
      record::ForEachField<R>([&](const auto& f) {
        if (match == kCount && !f.key.empty() &&
            (pass == 0 ? f.key == key : EqualFold(f.key, key))) {
          match = i;
        }
        ++i;
      });
    }
    if (match == kCount) continue;
    bool ok = true;
    std::size_t i = 0;
    record::ForEachField<R>([&](const auto& f) {
      if (i++ == match) ok = Decode(ValueAt(n, m), out.*(f.member), err, f.key);
    });
    if (!ok) return false;
  }
  return true;
}

}  // namespace detail

template <class T>
bool Decode(const Node& n, T& out, std::string& err, std::string_view where) {
  using detail::Kind;
  const Kind kind = detail::KindOf(n);
  if constexpr (std::is_same_v<T, std::string>) {
    if (kind == Kind::kNull) return true;
    if (kind != Kind::kString) return detail::WrongKind(n, "string", where, err);
    out = detail::StringOf(n);
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (kind == Kind::kNull) return true;
    if (kind != Kind::kNumber || !detail::IntegerOf(n, out))
      return detail::WrongKind(n, "integer", where, err);
    return true;
  } else if constexpr (record::IsOptional<T>::value) {
    if (kind == Kind::kNull) {
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!Decode(n, v, err, where)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (record::IsVector<T>::value) {
    if (kind == Kind::kNull) {
      out.clear();
      return true;
    }
    if (kind != Kind::kArray) return detail::WrongKind(n, "list", where, err);
    T list(detail::Size(n));
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!Decode(detail::ElementAt(n, i), list[i], err, where)) return false;
    }
    out = std::move(list);
    return true;
  } else if constexpr (record::Described<T>) {
    if (kind == Kind::kNull) return true;
    if (kind != Kind::kObject) return detail::WrongKind(n, "object", where, err);
    return detail::DecodeRecord(n, out, err);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
}

// Reads `text` into a fresh `out`. On failure returns false with the reason in
// `err`; `out` is then unspecified.
template <class T>
bool Read(std::string_view text, T& out, std::string& err) {
  Document doc;
  if (!doc.Parse(text, err)) return false;
  return Decode(doc.Root(), out, err, "");
}

// ---------------------------------------------------------------- writing

template <class T>
void Encode(std::string& out, const T& v);

namespace detail {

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
  } else if constexpr (record::IsVector<T>::value) {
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
