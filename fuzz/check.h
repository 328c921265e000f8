#pragma once
// What every fuzz target shares: the input as text, and the way a target
// reports a broken rule (a line on standard error, then abort, which libFuzzer
// records as a crash and saves the input for).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zandrel::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the run when `ok` is false, naming the rule that broke.
inline void Require(bool ok, const char* rule) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: broken rule: %s\n", rule);
  std::abort();
}

}  // namespace zandrel::fuzz
