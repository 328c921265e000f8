#pragma once
// The value rules PATCH applies (what a value of an attribute may be, what
// may change, which value is primary) and the indexes that find values of a
// long list in about constant time. Shared by patch.cc and patch_values.cc
// only; the rest of the agent sees patch.h.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "scim/engine/error.h"
#include "scim/engine/schema.h"

namespace zandrel::scim::patch_detail {

using boost::json::array;
using boost::json::object;
using boost::json::value;

Error InvalidValue(std::string detail);
Error InvalidPath(std::string detail);

// Unassigned: missing, null or an empty array.
bool Unassigned(const value* v);
// Both unassigned, or equal.
bool Same(const value* a, const value* b);

// Removes every member named `name` in any letter case.
void Erase(object& o, std::string_view name);
// Sets `name` to `v`, replacing a key of another spelling.
void Put(object& o, std::string_view name, value v);

// Makes `v` a value of `a` as it is kept (`element`: one value of a
// multi-valued attribute): sub-attributes that the description does not have,
// and read-only ones of an attribute that may be written (a client sends
// those back as it read them), are dropped, and so are the complex values of
// a list left empty by that; a boolean given as its text ("true" or "false"
// in any letter case) becomes the boolean. invalidValue unless the rest fits
// `a`. Null is accepted everywhere as "unassigned".
std::optional<Error> Prepare(const Attribute& a, value& v, bool element = false);

// mutability unless `a` may go from `before` to `after`.
std::optional<Error> Guard(const Attribute& a, const value* before, const value* after);

// The "value" sub-attribute of a complex value, or the value itself.
const value* Key(const value& v);

// After `touched` values of `list` were written: when one of them is now
// primary, the others are not. invalidValue when two of them are.
std::optional<Error> OnePrimary(const Attribute& a, array& list, const std::vector<bool>& touched);

// Positions 0, 1, ... filed under hashes: chains through a table whose size
// is a power of two, kept in flat vectors (no allocation per position). The
// library's hash of a text is the same in every process, so a client could
// choose thousands of values whose hashes share their low bits and make every
// chain one long list; the bucket is therefore taken from the hash mixed with
// a seed drawn once per process, which a client cannot see.
class Chains {
 public:
  // Sized for `most` positions (more only make the chains longer).
  explicit Chains(std::size_t most) {
    std::size_t buckets = 16;
    while (buckets < 2 * most) buckets *= 2;
    heads_.assign(buckets, kNone);
    next_.reserve(most);
    hashes_.reserve(most);
  }

  // Files the next position under `hash`.
  void File(std::size_t hash) {
    const std::size_t i = hashes_.size();
    hashes_.push_back(hash);
    next_.push_back(Head(hash));
    Head(hash) = i;
  }

  // Files position `i` under `hash` instead of the one it was under.
  void Refile(std::size_t i, std::size_t hash) {
    if (hashes_[i] == hash) return;
    std::size_t* link = &Head(hashes_[i]);
    while (*link != i) link = &next_[*link];
    *link = next_[i];
    hashes_[i] = hash;
    next_[i] = Head(hash);
    Head(hash) = i;
  }

  // The lowest position filed under `hash` for which `same(position)`.
  template <class Same>
  std::optional<std::size_t> First(std::size_t hash, const Same& same) const {
    std::optional<std::size_t> first;
    for (std::size_t i = heads_[Bucket(hash)]; i != kNone; i = next_[i]) {
      if (hashes_[i] == hash && (!first || i < *first) && same(i)) first = i;
    }
    return first;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t& Head(std::size_t hash) { return heads_[Bucket(hash)]; }
  // A bijective mix (the finaliser of splitmix64) of the seeded hash: every
  // bit of the bucket depends on every bit of the hash and of the seed.
  std::size_t Bucket(std::uint64_t hash) const {
    static const std::uint64_t seed =
        std::random_device{}() * 0x100000001ull ^ std::random_device{}();
    std::uint64_t z = hash ^ seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>(z ^ (z >> 31)) & (heads_.size() - 1);
  }

  std::vector<std::size_t> heads_;   // bucket -> latest position filed there
  std::vector<std::size_t> next_;    // position -> the one filed before it in its bucket
  std::vector<std::size_t> hashes_;  // position -> its hash
};

// The values of a list found by their key in about constant time, so that
// merging n values into a list of m costs n + m, not n * m. A value is found
// when it is the same as one given as Values has it: a complex value with a
// "value" sub-attribute by that sub-attribute alone (among complex values),
// one without by all of its sub-attributes, a simple value by itself. The
// index refers to the list it was made for, which only grows at its end (to
// at most `most` values, for its size) while the index is used.
class ValueIndex {
 public:
  ValueIndex(const array& list, std::size_t most) : list_(list), chains_(most) {
    for (const value& v : list) chains_.File(Probe(v));
  }

  // The first position whose value is the same as `e`.
  std::optional<std::size_t> Find(const value& e) const {
    const value* key = Key(e);
    return chains_.First(Probe(e), [&](std::size_t i) {
      const value& old = list_[i];
      if (Unassigned(key)) return old == e;
      return old.is_object() == e.is_object() && Same(Key(old), key);
    });
  }

  // The list's last value was appended.
  void Added() { chains_.File(Probe(list_.back())); }

  // The value at `i` changed (a merge may change its key).
  void Changed(std::size_t i) { chains_.Refile(i, Probe(list_[i])); }

 private:
  // The hash under which `v` is filed: of its key and whether it is complex,
  // or of the whole value when it has no key.
  static std::size_t Probe(const value& v) {
    const value* key = Key(v);
    if (Unassigned(key)) return std::hash<value>{}(v) ^ kWhole;
    return std::hash<value>{}(*key) ^ (v.is_object() ? kComplex : 0);
  }
  static constexpr std::size_t kComplex = 0x9e3779b97f4a7c15ull;
  static constexpr std::size_t kWhole = 0xc2b2ae3d27d4eb4full;

  const array& list_;
  Chains chains_;
};

// The keys of values to remove, tested in about constant time.
class KeySet {
 public:
  explicit KeySet(std::size_t most) : chains_(most) { keys_.reserve(most); }
  void Insert(const value& key) {
    keys_.push_back(&key);
    chains_.File(std::hash<value>{}(key));
  }
  bool Contains(const value& key) const {
    return chains_.First(std::hash<value>{}(key), [&](std::size_t i) { return *keys_[i] == key; })
        .has_value();
  }

 private:
  std::vector<const value*> keys_;
  Chains chains_;
};

}  // namespace zandrel::scim::patch_detail
