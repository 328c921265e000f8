#pragma once
// The identifiers of one write request grouped by result code, as the
// account and role writes reply: one list per code, in the order the reply
// gives the codes, and the identifiers of each list in request order.
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::function {

// `Out`, the reply, has a list `Return` of entries {code, list of Item}; an
// Item is made from an identifier (Item{id}). A code is passed as its index
// in `codes`.
template <class Out, class Item, std::size_t N>
class ResultGroups {
 public:
  explicit ResultGroups(std::array<const char*, N> codes) : codes_(codes) {}

  void Add(std::size_t code, const std::string& id) { lists_[code].push_back(Item{id}); }
  bool Empty(std::size_t code) const { return lists_[code].empty(); }
  // The reply has an entry for `code` even when it has no identifier.
  void ListAlways(std::size_t code) { always_[code] = true; }

  // One entry per code that has identifiers or is listed always.
  Out Reply() && {
    Out out;
    for (std::size_t i = 0; i < N; ++i) {
      if (always_[i] || !lists_[i].empty()) out.Return.push_back({codes_[i], std::move(lists_[i])});
    }
    return out;
  }

 private:
  std::array<const char*, N> codes_;
  std::array<std::vector<Item>, N> lists_;
  std::array<bool, N> always_{};
};

}  // namespace zandrel::function
