#pragma once
// A list of described records held packed: each element keeps only the texts
// it carries, back to back in one buffer, so an element costs its texts and a
// few bytes, not the size of a whole record. For records whose every field is
// a text (std::string or std::optional<std::string>), such as the accounts of
// a write request, of which a body may hold millions that carry one field.
//
// Elements are given back unpacked, as fresh records (operator[], Unpack,
// iteration); a list is filled by push_back or by the JSON reader, which
// writes the buffer directly (PackedRecords). Not thread-safe; a const list
// may be read from any number of threads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/record.h"

namespace zandrel::record {

// The storage of a PackedList without its record type, for the JSON reader.
//
// Element i is the run of entries from End(i - 1) (0 for the first) to
// End(i). An entry is the field's index (one byte), then a length (four
// bytes, native order), then that many bytes of text; the length kAbsent
// instead makes the field absent, with no text. Entries apply in order, so
// a field given twice keeps its last value.
class PackedRecords {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
  static constexpr std::size_t kHeader = 1 + sizeof(std::uint32_t);
  // The most bytes the entries may take: element ends are 32-bit offsets.
  static constexpr std::size_t kMaxBytes = 0xFFFFFFFE;

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Empties the list; its buffers stay for what comes next.
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  // Empties the list and gives its buffers back.
  void Release() {
    std::string().swap(bytes_);
    std::vector<std::uint32_t>().swap(ends_);
  }
  void reserve(std::size_t n) { ends_.reserve(n); }

  // ---- Writing, in this order for each element: Begin, then for each field
  // given Header and its text appended to Bytes() (or Absent), then Finish.
  // A text's length is set by FinishText once the whole text is there.

  // The entries' buffer and the element ends, for a writer that counts the
  // blocks they take before they grow.
  std::string& Bytes() { return bytes_; }
  std::vector<std::uint32_t>& Ends() { return ends_; }
  const std::string& Bytes() const { return bytes_; }
  const std::vector<std::uint32_t>& Ends() const { return ends_; }

  void Begin() { ends_.push_back(End()); }
  // The header of a text entry for field `index`, its length to be set.
  static std::string Header(std::size_t index) {
    std::string h(kHeader, '\0');
    h[0] = static_cast<char>(index);
    return h;
  }
  // Sets the length of the text entry whose text starts at `text_start`
  // and ends at the end of the buffer.
  void FinishText(std::size_t text_start) {
    const auto length = static_cast<std::uint32_t>(bytes_.size() - text_start);
    std::memcpy(bytes_.data() + text_start - sizeof length, &length, sizeof length);
    Finish();
  }
  // The entry that makes field `index` absent.
  static std::string Absent(std::size_t index) {
    std::string h = Header(index);
    std::memcpy(h.data() + 1, &kAbsent, sizeof kAbsent);
    return h;
  }
  // Ends the last element at the end of the buffer.
  void Finish() {
    if (bytes_.size() > kMaxBytes) throw std::length_error("packed list too long");
    ends_.back() = static_cast<std::uint32_t>(bytes_.size());
  }

 protected:
  std::uint32_t End() const { return ends_.empty() ? 0 : ends_.back(); }
  std::uint32_t Start(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

  // Calls fn(index, text or nullopt) for each entry of element i, in order.
  template <class Fn>
  void ForEachEntry(std::size_t i, Fn&& fn) const {
    std::size_t at = Start(i);
    const std::size_t end = ends_[i];
    while (at < end) {
      const auto index = static_cast<unsigned char>(bytes_[at]);
      std::uint32_t length = 0;
      std::memcpy(&length, bytes_.data() + at + 1, sizeof length);
      at += kHeader;
      if (length == kAbsent) {
        fn(index, std::optional<std::string_view>());
        continue;
      }
      fn(index, std::optional<std::string_view>(std::string_view(bytes_.data() + at, length)));
      at += length;
    }
  }

  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

namespace detail {

template <class F>
inline constexpr bool kTextField = std::is_same_v<typename F::Type, std::string> ||
                                   std::is_same_v<typename F::Type, std::optional<std::string>>;

template <class R, std::size_t... I>
constexpr bool AllTextFields(std::index_sequence<I...>) {
  return (kTextField<std::tuple_element_t<I, decltype(R::Fields())>> && ...);
}

}  // namespace detail

// A described record that a PackedList can hold: every field a text, at most
// 255 of them.
template <class R>
concept PackableRecord = Described<R> && std::tuple_size_v<decltype(R::Fields())>
<= 255 &&
    detail::AllTextFields<R>(std::make_index_sequence<std::tuple_size_v<decltype(R::Fields())>>());

template <PackableRecord T>
class PackedList : public PackedRecords {
 public:
  using value_type = T;

  // Element i, unpacked.
  T operator[](std::size_t i) const {
    T out{};
    ForEachEntry(
        i, [&](std::size_t index, std::optional<std::string_view> text) { Set(out, index, text); });
    return out;
  }

  // Elements first .. first + count - 1 (at most to the end), unpacked.
  std::vector<T> Unpack(std::size_t first, std::size_t count) const {
    std::vector<T> out;
    for (std::size_t i = first; i < size() && i - first < count; ++i) out.push_back((*this)[i]);
    return out;
  }

  // Appends `v`: its present texts (an absent optional takes no entry).
  void push_back(const T& v) {
    Begin();
    std::size_t index = 0;
    ForEachField<T>([&](const auto& f) {
      const auto& value = v.*(f.member);
      if constexpr (IsOptional<std::remove_cvref_t<decltype(value)>>::value) {
        if (value) Append(index, *value);
      } else {
        Append(index, value);
      }
      ++index;
    });
    Finish();
  }

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = T;

    const_iterator() = default;
    const_iterator(const PackedList* list, std::size_t i) : list_(list), i_(i) {}
    T operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }

   private:
    const PackedList* list_ = nullptr;
    std::size_t i_ = 0;
  };

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  void Append(std::size_t index, std::string_view text) {
    bytes_ += Header(index);
    const std::size_t start = bytes_.size();
    bytes_ += text;
    FinishText(start);
  }

  // Field `index` of `out` set to `text`; nullopt makes an optional absent.
  static void Set(T& out, std::size_t index, std::optional<std::string_view> text) {
    std::size_t at = 0;
    ForEachField<T>([&](const auto& f) {
      if (at++ != index) return;
      auto& field = out.*(f.member);
      if constexpr (IsOptional<std::remove_cvref_t<decltype(field)>>::value) {
        if (text) {
          field.emplace(*text);
        } else {
          field.reset();
        }
      } else if (text) {
        field.assign(*text);
      }
    });
  }
};

template <class T>
struct IsPackedList : std::false_type {};
template <class T>
struct IsPackedList<PackedList<T>> : std::true_type {};

}  // namespace zandrel::record
