// The JSON codec's reading and writing halves. One file past the usual size:
// both work from the same per-type tables and the parser handler below, and
// Boost.JSON's parser template is instantiated here once.
#include "platform/json/codec.h"

#include <boost/json/basic_parser_impl.hpp>  // the parser template, instantiated here for Handler
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/text.h"

namespace zandrel::json {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length,
// or -1 with length 1 for a byte that does not start a valid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
std::pair<long, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    long r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    long r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Repairs `n` bytes of text lying at `text + added` (RepairedSize of them is
// n + added) into place from `text` on. The text is first moved to the end of
// the room, then read forwards: what is written never passes what is still to
// be read, since the text written so far grew by at most `added`.
void RepairInPlace(char* text, std::size_t added, std::size_t n) {
  std::memmove(text + added, text, n);
  const std::string_view in(text + added, n);
  std::size_t out = 0;
  for (std::size_t i = 0; i < n;) {
    auto [rune, len] = DecodeRune(in, i);
    if (rune < 0) {
      for (char c : kReplacement) text[out++] = c;
    } else {
      for (std::size_t k = 0; k < len; ++k) text[out++] = in[i + k];
    }
    i += len;
  }
}

// The length of `s` with every byte that does not start a valid UTF-8
// sequence replaced by U+FFFD; s.size() exactly when `s` is valid.
std::size_t RepairedSize(std::string_view s) {
  std::size_t i = 0, size = s.size();
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [rune, len] = DecodeRune(s, i);
    if (rune < 0) size += kReplacement.size() - 1;
    i += len;
  }
  return size;
}

// `s` with every invalid byte replaced by U+FFFD, `size` bytes long (as
// RepairedSize says), in a string of exactly that capacity.
std::string Repaired(std::string_view s, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < s.size();) {
    auto [rune, len] = DecodeRune(s, i);
    if (rune < 0) {
      out += kReplacement;
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------- reading

using boost::json::error_code;
using detail::FieldReader;
using detail::Reader;
using detail::Shape;

constexpr int kMaxDepth = 64;

// A value being read: its type, its address, and the key it came under (for
// error texts). A null reader: the value is read into nowhere (skipped).
//
// In a packed list (record::PackedList) the values have no address of their
// own: `packed` is the list's storage, and the place is either an element
// (the record's reader, no target) or, in an element, the field of index
// `field`, whose text is appended to the storage as an entry.
struct Place {
  const Reader* reader = nullptr;
  void* target = nullptr;
  std::string_view where;
  record::PackedRecords* packed = nullptr;
  std::size_t field = 0;
};

const Reader* Unwrapped(const Reader* r) {
  while (r->shape == Shape::kOptional) r = r->inner;
  return r;
}

// Makes every optional on the way present; gives the innermost value.
void* MakePresent(Place p) {
  while (p.reader->shape == Shape::kOptional) {
    p.target = p.reader->add(p.target);
    p.reader = p.reader->inner;
  }
  return p.target;
}

// The parser's handler: stores each token into its place as it arrives.
//
// The place of the next value: at the top, the caller's `out`; in a record,
// the field that the key just read names (nowhere for an unknown key); in a
// list, a new element. Each open array or object that is read into has a
// frame; one read into nowhere only counts its depth in skip_depth_, so what
// lies under an unknown key is checked for syntax but never stored.
//
// Addresses held in frames point into `out`. They stay valid: a list grows
// only when its next element starts, after everything inside the previous
// element has been closed. A packed list's frames hold its storage, whose
// buffers grow under them.
class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Handler(const Reader& reader, void* out, std::size_t budget, std::size_t text_bytes)
      : next_{&reader, out, {}}, budget_(budget), text_bytes_(text_bytes) {
    frames_.reserve(kMaxDepth);
  }

  // Why reading stopped, when the value did not fit the type or the budget;
  // else empty.
  const std::string& Error() const { return error_; }

  // The most the values read held at once, as counted against the budget.
  std::size_t Peak() const { return peak_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return Open(Shape::kRecord, "object", ec); }
  bool on_object_end(std::size_t, error_code&) { return Close(); }
  bool on_array_begin(error_code& ec) { return Open(Shape::kList, "array", ec); }
  bool on_array_end(std::size_t, error_code&) { return Close(); }

  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    if (!skip_depth_) AppendKey(s);
    return true;
  }

  // Keys come only in records: an object read into anything else was refused
  // or skipped at its start.
  bool on_key(boost::json::string_view s, std::size_t, error_code&) {
    if (skip_depth_) return true;
    if (key_.empty() && !key_too_long_) {
      next_ = FieldFor(frames_.back(), std::string_view(s.data(), s.size()));
    } else {
      AppendKey(s);
      next_ = key_too_long_ ? Place{} : FieldFor(frames_.back(), key_);
    }
    key_.clear();
    key_too_long_ = false;
    return true;
  }

  // A string arrives in one piece or, when it holds escapes, in parts; each
  // part is appended to the destination as it comes.
  bool on_string_part(boost::json::string_view s, std::size_t, error_code& ec) {
    if (!in_string_ && !StartString(ec)) return false;
    return !text_ || Append(std::string_view(s.data(), s.size()), ec);
  }

  bool on_string(boost::json::string_view s, std::size_t, error_code& ec) {
    if (!in_string_ && !StartString(ec)) return false;
    if (text_ && (!Append(std::string_view(s.data(), s.size()), ec) || !Repair(ec))) return false;
    if (text_ && packed_text_) packed_text_->FinishText(text_start_);
    in_string_ = false;
    text_ = nullptr;
    packed_text_ = nullptr;
    return true;
  }

  bool on_number_part(boost::json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, error_code& ec) {
    return StoreInteger(v, ec);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, error_code& ec) {
    if (v <= static_cast<std::uint64_t>(INT64_MAX))
      return StoreInteger(static_cast<std::int64_t>(v), ec);
    return Refuse("number", ec);
  }
  bool on_double(double, boost::json::string_view, error_code& ec) { return Refuse("number", ec); }
  bool on_bool(bool, error_code& ec) { return Refuse("bool", ec); }

  // Null makes an optional absent and a list empty; other values stay. (A
  // null element of a packed list is an element that carries nothing.)
  bool on_null(error_code& ec) {
    if (skip_depth_) return true;
    Place p;
    if (!Take(p, ec)) return false;
    if (!p.reader) return true;
    const Shape shape = p.reader->shape;
    if (p.packed) {
      if (shape != Shape::kOptional) return true;
      text_ = &p.packed->Bytes();
      const bool stored = Append(record::PackedRecords::Absent(p.field), ec);
      text_ = nullptr;
      if (stored) p.packed->Finish();
      return stored;
    }
    if (shape == Shape::kOptional || shape == Shape::kList || shape == Shape::kPacked) {
      p.reader->reset(p.target);
    }
    return true;
  }

  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

 private:
  // Sets `p` to the place of the value that starts now: in a list, a new
  // element, if the list has room for it or can be given room in the budget.
  bool Take(Place& p, error_code& ec) {
    if (!frames_.empty() && frames_.back().reader->shape == Shape::kList) {
      const Place& list = frames_.back();
      if (!MakeRoom(*list.reader, list.target, ec)) return false;
      p = {list.reader->inner, list.reader->add(list.target), list.where};
      return true;
    }
    if (!frames_.empty() && frames_.back().reader->shape == Shape::kPacked) {
      const Place& list = frames_.back();
      std::vector<std::uint32_t>& ends = list.packed->Ends();
      const auto reserve = [&](std::size_t n) {
        ends.reserve(n);
        return ends.capacity();
      };
      if (!Grow(ends.size(), ends.capacity(), sizeof(std::uint32_t), reserve, ec)) return false;
      list.packed->Begin();
      p = {list.reader->inner, nullptr, list.where, list.packed};
      return true;
    }
    p = next_;
    return true;
  }

  // ---- Memory. held_ counts the heap blocks of the values read, each as
  // Block(its size); every block is counted before it is allocated, while the
  // block it replaces is still held.

  // What a heap block of `bytes` costs: the allocator keeps a header with each.
  static constexpr std::size_t Block(std::size_t bytes) { return bytes + 16; }

  // The heap block of a string of capacity `cap`: none while it is kept in place.
  static std::size_t StringBlock(std::size_t cap) {
    static const std::size_t in_place = std::string().capacity();
    return cap > in_place ? Block(cap + 1) : 0;
  }

  // Counts a block of `bytes` about to be allocated, if it fits the budget.
  bool Charge(std::size_t bytes, error_code& ec) {
    if (held_ > budget_ || bytes > budget_ - held_) return OverBudget(ec);
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }

  // Once a block charged as `charged` was made as `made` (the same, unless
  // the library rounded it up) and the block it replaced, `freed`, given back.
  void Settle(std::size_t charged, std::size_t made, std::size_t freed) {
    held_ = held_ - charged + made;
    peak_ = std::max(peak_, held_);
    held_ -= freed;
  }

  // A list of `size` elements of `element` bytes in a block of `cap` about
  // to take one more: when it is full, a new block of twice its capacity, or
  // of as much as still fits the budget. `reserve(n)` makes the block and
  // gives the capacity made.
  template <class Reserve>
  bool Grow(std::size_t size, std::size_t cap, std::size_t element, const Reserve& reserve,
            error_code& ec) {
    if (size < cap) return true;
    const std::size_t room = held_ < budget_ ? budget_ - held_ : 0;
    const std::size_t fits = room > Block(0) ? (room - Block(0)) / element : 0;
    const std::size_t want = std::min(cap ? 2 * cap : 1, fits);
    if (want <= cap) return OverBudget(ec);
    if (!Charge(Block(want * element), ec)) return false;
    const std::size_t made = reserve(want);
    Settle(Block(want * element), Block(made * element), cap ? Block(cap * element) : 0);
    return true;
  }

  bool MakeRoom(const Reader& list, void* target, error_code& ec) {
    const auto reserve = [&](std::size_t n) {
      list.reserve(target, n);
      return list.capacity(target);
    };
    return Grow(list.size(target), list.capacity(target), list.element_size, reserve, ec);
  }

  // Appends `s` to the current string, growing it as std::string would
  // (to at least twice its capacity) once the growth fits the budget.
  bool Append(std::string_view s, error_code& ec) {
    if (!Extend(s.size(), ec)) return false;
    text_->append(s);
    return true;
  }

  // Makes room in the current string for `more` bytes, growing it as
  // std::string would (to at least twice its capacity) once the growth fits
  // the budget.
  bool Extend(std::size_t more, error_code& ec) {
    std::string& t = *text_;
    if (more > record::PackedRecords::kMaxBytes - t.size()) return OverBudget(ec);
    if (more > t.capacity() - t.size()) {
      const std::size_t old = StringBlock(t.capacity());
      const std::size_t want = std::max(t.size() + more, 2 * t.capacity());
      if (!Charge(Block(want + 1), ec)) return false;
      t.reserve(want);
      Settle(Block(want + 1), StringBlock(t.capacity()), old);
    }
    return true;
  }

  // Replaces the invalid UTF-8 of the string just read (from text_start_ on)
  // with U+FFFD; the repaired copy is counted before it is made.
  bool Repair(error_code& ec) {
    const std::string_view read = std::string_view(*text_).substr(text_start_);
    const std::size_t size = RepairedSize(read);
    if (size == read.size()) return true;
    if (text_start_ > 0) {
      // An entry of a packed list, at the end of the list's buffer: the
      // buffer grows by what the repair adds, and the text is repaired there.
      const std::size_t added = size - read.size();
      if (!Extend(added, ec)) return false;
      text_->resize(text_->size() + added);
      RepairInPlace(text_->data() + text_start_, added, size - added);
      return true;
    }
    if (!Charge(Block(size + 1), ec)) return false;
    std::string out = Repaired(read, size);
    Settle(Block(size + 1), StringBlock(out.capacity()), StringBlock(text_->capacity()));
    text_->swap(out);
    return true;
  }

  bool OverBudget(error_code& ec) {
    error_ = "json: reading would take more than " + std::to_string(budget_) +
             " bytes of memory, the limit for a text of " + std::to_string(text_bytes_) + " bytes";
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    return false;
  }

  // The field of `record` that `key` names: the exact key first, then the
  // first one equal without regard to case.
  static Place FieldFor(const Place& record, std::string_view key) {
    const FieldReader* begin = record.reader->fields;
    const FieldReader* end = begin + record.reader->field_count;
    // An empty key marks a field not carried in JSON; it never matches.
    const auto exact = [&](const FieldReader& x) { return !x.key.empty() && x.key == key; };
    const auto folded = [&](const FieldReader& x) {
      return !x.key.empty() && text::EqualsIgnoringCase(x.key, key);
    };
    const FieldReader* f = std::find_if(begin, end, exact);
    if (f == end) f = std::find_if(begin, end, folded);
    if (f == end) return {};
    if (record.packed) {
      return {f->reader, nullptr, f->key, record.packed, static_cast<std::size_t>(f - begin)};
    }
    return {f->reader, f->member(record.target), f->key};
  }

  // Keeps a key that arrives in parts, as long as some field key is that long.
  void AppendKey(boost::json::string_view s) {
    if (key_too_long_) return;
    if (key_.size() + s.size() > frames_.back().reader->longest_key) {
      key_too_long_ = true;
      return;
    }
    key_.append(s.data(), s.size());
  }

  bool Open(Shape shape, std::string_view kind, error_code& ec) {
    if (skip_depth_) {
      ++skip_depth_;
      return true;
    }
    const bool in_record = !frames_.empty() && frames_.back().reader->shape == Shape::kRecord;
    Place p;
    if (!Take(p, ec)) return false;
    if (!p.reader) {
      skip_depth_ = 1;
      return true;
    }
    const Reader* r = Unwrapped(p.reader);
    const bool packed_list = shape == Shape::kList && r->shape == Shape::kPacked;
    if (r->shape != shape && !packed_list) return WrongKind(kind, p, ec);
    // An element of a packed list has no address: it is written to the
    // list's storage (Take has begun it).
    void* target = p.packed ? nullptr : MakePresent(p);
    // A list is read afresh, and so is a record field given again under a
    // repeated key. (An optional made present and a new list element are
    // fresh already; the top-level record is the caller's.)
    if (shape == Shape::kList || (in_record && p.reader == r)) r->reset(target);
    frames_.push_back({r, target, p.where, packed_list ? r->packed(target) : p.packed});
    return true;
  }

  bool Close() {
    if (skip_depth_) {
      --skip_depth_;
      return true;
    }
    const Place& closed = frames_.back();
    if (closed.packed && closed.reader->shape == Shape::kRecord) closed.packed->Finish();
    frames_.pop_back();
    return true;
  }

  bool StartString(error_code& ec) {
    in_string_ = true;
    text_ = nullptr;
    packed_text_ = nullptr;
    if (skip_depth_) return true;
    Place p;
    if (!Take(p, ec)) return false;
    if (!p.reader) return true;
    if (Unwrapped(p.reader)->shape != Shape::kString) return WrongKind("string", p, ec);
    if (p.packed) {
      // An entry of a packed element: its header, then the text as it comes.
      text_ = &p.packed->Bytes();
      if (!Append(record::PackedRecords::Header(p.field), ec)) return false;
      text_start_ = text_->size();
      packed_text_ = p.packed;
      return true;
    }
    text_ = static_cast<std::string*>(MakePresent(p));
    text_->clear();
    text_start_ = 0;
    return true;
  }

  bool StoreInteger(std::int64_t v, error_code& ec) {
    if (skip_depth_) return true;
    Place p;
    if (!Take(p, ec)) return false;
    if (!p.reader) return true;
    if (Unwrapped(p.reader)->shape != Shape::kInteger) return WrongKind("number", p, ec);
    *static_cast<std::int64_t*>(MakePresent(p)) = v;
    return true;
  }

  // A value that no readable type takes (bool), or a number that is not an
  // integer of 64 bits: fine only where it is skipped.
  bool Refuse(std::string_view kind, error_code& ec) {
    if (skip_depth_) return true;
    Place p;
    if (!Take(p, ec)) return false;
    return p.reader ? WrongKind(kind, p, ec) : true;
  }

  bool WrongKind(std::string_view kind, const Place& p, error_code& ec) {
    error_ = "json: cannot read ";
    error_ += kind;
    error_ += " into ";
    error_ += p.where.empty() ? std::string_view("value") : p.where;
    error_ += " of type ";
    error_ += Unwrapped(p.reader)->type_name;
    // Any error code stops the parser; the reader reports error_ instead.
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  std::vector<Place> frames_;    // open arrays and objects being read into
  Place next_;                   // top level, or the field named by the last key
  std::size_t skip_depth_ = 0;   // open arrays and objects being skipped
  std::string key_;              // a key that came in parts
  bool key_too_long_ = false;    // ... longer than every field key
  bool in_string_ = false;       // between the first part of a string and its end
  std::string* text_ = nullptr;  // where the current string goes; null: nowhere
  std::size_t text_start_ = 0;   // ... from this offset on (an entry of a packed list)
  record::PackedRecords* packed_text_ = nullptr;  // the packed list it is an entry of
  std::string error_;
  std::size_t budget_;      // bytes the values read may hold at once
  std::size_t held_ = 0;    // ... and hold now (at most budget_)
  std::size_t peak_ = 0;    // ... and held at most
  std::size_t text_bytes_;  // the size of the text, for the error text
};

}  // namespace

namespace detail {

bool ReadInto(std::string_view text, const Reader& reader, void* out, std::string& err,
              ReadMemory& memory) {
  memory.peak = 0;
  if (text.empty()) {
    err = "json: unexpected end of JSON input";
    return false;
  }
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // read as U+FFFD, like the writer
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<Handler> parser(opt, reader, out, memory.budget, text.size());
  error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  memory.peak = parser.handler().Peak();
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (!ec) return true;
  const std::string& why = parser.handler().Error();
  err = why.empty() ? "json: " + ec.message() : why;
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, len] = DecodeRune(s, i);
    if (rune < 0) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace detail
}  // namespace zandrel::json
